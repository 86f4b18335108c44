import { describe, expect, it } from 'vitest';
import { comboNames, isMacPlatform, keyName } from '../../src/lib/keyboard';
import { loadStoredPrefs, mergeProfilePrefs, type KeyValueStore } from '../../src/lib/prefs';

describe('key names', () => {
  it.each([
    ['qwerty', ['Mod', 'Shift', 'C'], ['Ctrl', 'Shift', 'C']],
    ['azerty', ['Mod', 'Shift', 'C'], ['Ctrl', 'Maj', 'C']],
    ['qwertz', ['Mod', 'Shift', 'C'], ['Strg', 'Umschalt', 'C']],
    ['azerty', ['Shift', 'Enter'], ['Maj', 'Entrée']],
    ['qwertz', ['Mod', 'r'], ['Strg', 'R']],
    ['qwerty', ['Mod', '1…5'], ['Ctrl', '1…5']],
  ] as const)('%s %j', (layout, keys, names) => {
    expect(comboNames(layout, keys)).toEqual(names);
  });

  it('uses the macOS modifier symbols on every layout', () => {
    expect(comboNames('qwertz', ['Mod', 'Shift', 'Alt', 'Enter'], true)).toEqual(['⌘', '⇧', '⌥', 'Eingabe']);
    expect(keyName('azerty', 'Mod', true)).toBe('⌘');
  });

  it('detects macOS from the navigator', () => {
    expect(isMacPlatform({ platform: 'MacIntel' })).toBe(true);
    expect(isMacPlatform({ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' })).toBe(false);
    expect(isMacPlatform(undefined)).toBe(false);
  });
});

function store(values: Record<string, string>): KeyValueStore {
  return { getItem: (k) => values[k] ?? null, setItem: (k, v) => void (values[k] = v) };
}

describe('preferences', () => {
  it('defaults to French and AZERTY, ignoring unknown stored values', () => {
    expect(loadStoredPrefs(undefined)).toEqual({ language: 'fr', keyboard: 'azerty' });
    expect(loadStoredPrefs(store({ 'orvex-language': 'de', 'orvex-keyboard': 'dvorak' }))).toEqual({
      language: 'fr',
      keyboard: 'azerty',
    });
    expect(loadStoredPrefs(store({ 'orvex-language': 'en', 'orvex-keyboard': 'qwertz' }))).toEqual({
      language: 'en',
      keyboard: 'qwertz',
    });
  });

  it('survives a storage that throws', () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(loadStoredPrefs(broken)).toEqual({ language: 'fr', keyboard: 'azerty' });
  });

  it('lets valid profile preferences replace the stored ones', () => {
    const stored = { language: 'en', keyboard: 'qwerty' } as const;
    expect(mergeProfilePrefs(stored, { language: 'fr', keyboard_layout: 'qwertz' })).toEqual({
      language: 'fr',
      keyboard: 'qwertz',
    });
    expect(mergeProfilePrefs(stored, { language: '', keyboard_layout: 'bepo' })).toEqual(stored);
    expect(mergeProfilePrefs(stored, undefined)).toEqual(stored);
  });
});
