import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/lib/api/client';
import { debounce } from '../../src/features/config/utils/debounce';
import { notChecked } from '../../src/features/config/utils/updates';
import { checkKey, initialKeyState, keyFailure } from '../../src/lib/providerKeys';
import { applyUiTheme, uiTheme } from '../../src/lib/themes';
import {
  changedFields,
  profileForm,
  profilePatch,
  rebaseProfile,
} from '../../src/features/config/utils/profileForm';
import type { Profile } from '../../src/lib/api/system';

afterEach(() => {
  vi.useRealTimers();
});

describe('debounce', () => {
  it('runs once, with the last value, 500 ms after the last call', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const d = debounce(run, 500);
    d.call('fr');
    vi.advanceTimersByTime(400);
    d.call('en');
    vi.advanceTimersByTime(499);
    expect(run).not.toHaveBeenCalled();
    expect(d.pending()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(run.mock.calls).toEqual([['en']]);
    expect(d.pending()).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('flush runs a waiting call at once and only once; cancel drops it', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const d = debounce(run, 500);
    d.flush();
    expect(run).not.toHaveBeenCalled();
    d.call(1);
    d.flush();
    vi.advanceTimersByTime(1000);
    expect(run.mock.calls).toEqual([[1]]);
    d.call(2);
    d.cancel();
    vi.advanceTimersByTime(1000);
    d.flush();
    expect(run.mock.calls).toEqual([[1]]);
  });
});

describe('key states', () => {
  it.each([
    ['***', 'checking'],
    ['', 'none'],
  ] as const)('a provider whose key is %j starts as %s', (api_key, kind) => {
    expect(initialKeyState({ api_key })).toEqual({ kind });
  });

  it.each([
    [new ApiError('invalid_api_key', 401), { kind: 'refused' }],
    [new ApiError('connection failed: timeout', 502), { kind: 'failed', message: 'connection failed: timeout' }],
    [new ApiError('api_error: {"e":1}', 502), { kind: 'failed', message: 'api_error: {"e":1}' }],
    [new TypeError('Failed to fetch'), { kind: 'failed', message: 'Failed to fetch' }],
  ])('%s → %j', (error, state) => {
    expect(keyFailure(error)).toEqual(state);
  });

  it('sends the trimmed key with the provider, and sends nothing for an empty key', async () => {
    const validate = vi.fn(async (_check: unknown) => ({ status: 'valid' }));
    expect(await checkKey(validate, { name: 'mimo', api_key: '  ' })).toEqual({ kind: 'none' });
    expect(validate).not.toHaveBeenCalled();
    expect(await checkKey(validate, { name: 'mimo', api_key: ' sk-1 ', model: 'm' })).toEqual({ kind: 'valid' });
    expect(validate.mock.calls[0]![0]).toEqual({ name: 'mimo', api_key: 'sk-1', model: 'm' });
  });
});

describe('uiTheme', () => {
  it.each([
    ['cyberpunk-pink', 'cyberpunk-pink'],
    ['midnight-blue', 'midnight-blue'],
    ['matrix-green', 'matrix-green'],
    ['cyberpunk-red', 'cyberpunk-red'],
    // The default profile's "charm" and anything unknown give the default theme.
    ['charm', 'cyberpunk-red'],
    ['', 'cyberpunk-red'],
    [undefined, 'cyberpunk-red'],
    [42, 'cyberpunk-red'],
  ])('%j → %s', (pref, theme) => {
    expect(uiTheme(pref)).toBe(theme);
  });

  it('marks the root element', () => {
    const root = { dataset: {} as DOMStringMap };
    applyUiTheme('matrix-green', root);
    expect(root.dataset.theme).toBe('matrix-green');
  });
});

describe('notChecked', () => {
  it.each([
    ['a version learned', { latest: '2.43.0' }, false],
    ['the check failed', { latest: '', error: 'no update check for pnpm' }, true],
    ['nothing learned', { latest: '' }, true],
    // What a lookup without an answer leaves: never "up to date".
    ['the zero version', { latest: '0.0.0' }, true],
    ['the zero version with a v', { latest: 'v0.0.0' }, true],
    ['a real 0.x version', { latest: '0.0.1' }, false],
  ])('%s', (_name, u, want) => {
    expect(notChecked(u)).toBe(want);
  });
});

// Two windows on one profile: a save sends only what its user changed, and a window told that
// the profile changed elsewhere moves onto it without losing its user's edits.
describe('profile form', () => {
  const profile: Profile = {
    name: 'Ada',
    pseudo: 'ada',
    email: 'ada@example.com',
    languages: ['go', 'rust'],
    preferences: {
      editor: 'vim',
      shell: 'bash',
      theme: 'charm',
      default_ai: 'minimax',
      auto_update: true,
      check_on_start: true,
      language: 'fr',
      keyboard_layout: 'azerty',
    },
  };
  const base = profileForm(profile);

  it('sends nothing when nothing changed, whatever the spacing', () => {
    expect(profilePatch(base, base)).toBeNull();
    expect(profilePatch(base, { ...base, name: ' Ada ', languages: 'go,rust ,' })).toBeNull();
  });

  it.each([
    ['a top-level text', { name: 'Grace' }, { name: 'Grace' }],
    ['the languages', { languages: 'go, zig' }, { languages: ['go', 'zig'] }],
    ['a preference', { editor: ' nano ' }, { preferences: { editor: 'nano' } }],
    ['a flag', { auto_update: false }, { preferences: { auto_update: false } }],
    ['a picked theme', { theme: 'matrix-green', keepTheme: false }, { preferences: { theme: 'matrix-green' } }],
    [
      'several fields',
      { email: 'g@example.com', shell: 'zsh', check_on_start: false },
      { email: 'g@example.com', preferences: { shell: 'zsh', check_on_start: false } },
    ],
  ])('sends only %s', (_what, change, patch) => {
    expect(profilePatch(base, { ...base, ...change })).toEqual(patch);
  });

  it('keeps a stored theme the console does not know until one is picked', () => {
    expect(base.keepTheme).toBe(true);
    expect(profilePatch(base, { ...base, theme: 'midnight-blue' })).toBeNull();
    expect(changedFields(base, { ...base, theme: 'midnight-blue', keepTheme: false })).toEqual(['theme']);
  });

  it('moves onto the profile as it now stands and keeps the user\'s own edits', () => {
    const mine = { ...base, name: 'Mine', editor: 'emacs' };
    const fresh = profileForm({
      ...profile,
      email: 'other@example.com',
      name: 'Theirs',
      preferences: { ...profile.preferences, shell: 'fish' },
    });
    const next = rebaseProfile(base, mine, fresh);
    expect(next.form).toEqual({ ...fresh, name: 'Mine', editor: 'emacs' });
    expect(next.elsewhere).toEqual(['name', 'email', 'shell']);
    expect(next.clashes).toEqual(['name']);
    // Saving again sends the user's fields against the fresh profile only.
    expect(profilePatch(fresh, next.form)).toEqual({ name: 'Mine', preferences: { editor: 'emacs' } });
  });

  it('has nothing to tell when the profile did not change elsewhere', () => {
    const next = rebaseProfile(base, { ...base, pseudo: 'x' }, profileForm(profile));
    expect(next.elsewhere).toEqual([]);
    expect(next.clashes).toEqual([]);
  });
});
