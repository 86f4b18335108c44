import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/lib/api/client';
import type { ToolStatus } from '../../src/lib/api/env';
import {
  DEFAULT_EDITORS,
  editorsFromAnswer,
  finalRecords,
  findEditors,
  initialVisit,
  needsFirstVisit,
  pageOf,
  pseudoFrom,
  saveKeys,
  visitReducer,
  type VisitAction,
  type VisitState,
} from '../../src/features/first-visit/utils/firstVisit';

const run = (state: VisitState, ...actions: VisitAction[]) => actions.reduce(visitReducer, state);

describe('needsFirstVisit', () => {
  it.each([
    [{ name: '', pseudo: '' }, true],
    [{ name: '  ', pseudo: '' }, true],
    [{}, true],
    [{ name: 'Ada', pseudo: '' }, false],
    // A fresh install's configuration: the default pseudo is nobody's choice.
    [{ name: '', pseudo: 'orvex' }, true],
    [{ name: '', pseudo: ' orvex ' }, true],
    [{ name: '', pseudo: 'ada' }, false],
    [{ name: 'Ada', pseudo: 'orvex' }, false],
    [undefined, false], // not loaded yet
  ])('%j → %s', (profile, expected) => {
    expect(needsFirstVisit(profile)).toBe(expected);
  });
});

describe('visitReducer', () => {
  it('starts on the welcome page with the given language and layout', () => {
    const s = initialVisit('en', 'qwertz');
    expect(pageOf(s)).toBe('welcome');
    expect(s.answers).toMatchObject({ language: 'en', keyboard: 'qwertz', name: '' });
  });

  it('does not leave the name page without a name, and says why', () => {
    const onName = run(initialVisit(), { type: 'next' });
    expect(pageOf(onName)).toBe('name');
    const blocked = run(onName, { type: 'set', answers: { name: '   ' } }, { type: 'next' });
    expect(pageOf(blocked)).toBe('name');
    expect(blocked.error).toBe('nameRequired');
    const typed = run(blocked, { type: 'set', answers: { name: 'Ada' } });
    expect(typed.error).toBeNull();
    expect(pageOf(run(typed, { type: 'next' }))).toBe('language');
  });

  it('walks the seven pages in order and stops at both ends', () => {
    let s = run(initialVisit(), { type: 'back' });
    expect(pageOf(s)).toBe('welcome');
    s = run(s, { type: 'set', answers: { name: 'Ada' } });
    const seen = [pageOf(s)];
    for (let i = 0; i < 8; i++) {
      s = run(s, { type: 'next' });
      seen.push(pageOf(s));
    }
    expect(seen).toEqual(['welcome', 'name', 'language', 'keyboard', 'keys', 'editor', 'done', 'done', 'done']);
  });

  it('keeps every answer when going back and forth', () => {
    const typed = run(
      initialVisit(),
      { type: 'next' },
      { type: 'set', answers: { name: 'Ada Lovelace' } },
      { type: 'next' },
      { type: 'set', answers: { language: 'en' } },
      { type: 'next' },
      { type: 'set', answers: { keyboard: 'qwerty' } },
      { type: 'next' },
      { type: 'set', answers: { minimaxKey: 'sk-1', mimoKey: 'mk-2' } },
    );
    const back = run(typed, { type: 'back' }, { type: 'back' }, { type: 'back' });
    expect(pageOf(back)).toBe('name');
    expect(back.answers).toEqual(typed.answers);
    expect(pageOf(run(back, { type: 'next' }, { type: 'next' }, { type: 'next' }))).toBe('keys');
  });
});

describe('pseudoFrom', () => {
  it.each([
    ['Ada Lovelace', 'Ada'],
    ['  Grace   Hopper ', 'Grace'],
    ['Linus', 'Linus'],
    ['', 'user'],
    ['   ', 'user'],
  ])('%j → %s', (name, pseudo) => {
    expect(pseudoFrom(name)).toBe(pseudo);
  });
});

describe('finalRecords', () => {
  it('saves name, pseudo and editor in the profile and the two choices as preferences', () => {
    expect(
      finalRecords({ name: ' Ada Lovelace ', language: 'en', keyboard: 'qwerty', minimaxKey: 'k', mimoKey: '', editor: 'nvim' }),
    ).toEqual({
      profile: { name: 'Ada Lovelace', pseudo: 'Ada', preferences: { editor: 'nvim' } },
      preferences: { language: 'en', keyboard_layout: 'qwerty' },
    });
  });
});

describe('saveKeys', () => {
  // A provider that accepts the keys starting with "good".
  const api = () => ({
    validate: vi.fn(async (check: { name: string; api_key: string }) => {
      if (!check.api_key.startsWith('good')) throw new ApiError('invalid_api_key', 401);
      return { status: 'valid' };
    }),
    save: vi.fn(async () => ({ status: 'ok' })),
  });

  it.each([
    {
      what: 'both keys: MiniMax active, MiMo saved without changing who is active',
      keys: { minimaxKey: 'good-m', mimoKey: 'good-x' },
      saves: [
        { name: 'minimax', api_key: 'good-m', active: true },
        { name: 'mimo', api_key: 'good-x' },
      ],
    },
    {
      what: 'only MiMo: MiMo active',
      keys: { minimaxKey: '', mimoKey: ' good-x ' },
      saves: [{ name: 'mimo', api_key: 'good-x', active: true }],
    },
    {
      what: 'only MiniMax',
      keys: { minimaxKey: 'good-m', mimoKey: '' },
      saves: [{ name: 'minimax', api_key: 'good-m', active: true }],
    },
    {
      what: 'a refused MiniMax key is not saved and MiMo stays inactive, the field having been filled',
      keys: { minimaxKey: 'bad', mimoKey: 'good-x' },
      saves: [{ name: 'mimo', api_key: 'good-x' }],
    },
    { what: 'no key at all', keys: { minimaxKey: '', mimoKey: '  ' }, saves: [] },
  ])('$what', async ({ keys, saves }) => {
    const a = api();
    await saveKeys(keys, a);
    expect(a.save.mock.calls.map((c) => (c as unknown[])[0])).toEqual(saves);
  });

  it('reports each field: refused, saved or left empty', async () => {
    const a = api();
    const out = await saveKeys({ minimaxKey: 'bad', mimoKey: '' }, a);
    expect(out).toEqual({ minimax: { kind: 'refused' }, mimo: { kind: 'none' }, ok: false });
    expect(a.validate).toHaveBeenCalledTimes(1);
    expect(await saveKeys({ minimaxKey: 'good', mimoKey: '' }, a)).toEqual({
      minimax: { kind: 'valid' },
      mimo: { kind: 'none' },
      ok: true,
    });
  });

  it('reports an unreachable provider and a failed save with their messages', async () => {
    const out = await saveKeys(
      { minimaxKey: 'k1', mimoKey: 'k2' },
      {
        validate: async (c) => {
          if (c.name === 'minimax') throw new ApiError('connection failed: refused', 502);
          return { status: 'valid' };
        },
        save: async () => {
          throw new ApiError('writing config: read-only', 500);
        },
      },
    );
    expect(out).toEqual({
      minimax: { kind: 'failed', message: 'connection failed: refused' },
      mimo: { kind: 'failed', message: 'writing config: read-only' },
      ok: false,
    });
  });
});

describe('editorsFromAnswer', () => {
  it.each([
    ['vim, nvim, code', ['vim', 'nvim', 'code']],
    ['`vim`, **helix**.', ['vim', 'helix']],
    ['- nano\n- emacs\n', ['nano', 'emacs']],
    ['1. vim\n2) nvim', ['vim', 'nvim']],
    ['vim, Vim, nvim', ['vim', 'nvim']],
    ['', []],
    [' , ,', []],
  ])('%j → %j', (text, names) => {
    expect(editorsFromAnswer(text)).toEqual(names);
  });
});

describe('findEditors', () => {
  const tool = (name: string, installed = true): ToolStatus => ({
    name,
    installed,
    version: '',
    path: '',
    latest: '',
    needs_update: false,
    category: '',
  });
  const fail = () => Promise.reject(new ApiError('not implemented', 501));

  it.each([
    {
      what: 'the assistant names editors',
      ask: async () => 'nvim, code',
      scan: async () => ({ editors: [tool('vim')] }),
      want: { editors: ['nvim', 'code'], source: 'assistant' },
    },
    {
      what: 'the chat fails: the scan',
      ask: () => Promise.reject(new Error('no provider')),
      scan: async () => ({ editors: [tool('vim'), tool('nano', false), tool('helix')] }),
      want: { editors: ['vim', 'helix'], source: 'scan' },
    },
    {
      what: 'the assistant names nothing: the scan',
      ask: async () => '',
      scan: async () => ({ editors: [tool('emacs')] }),
      want: { editors: ['emacs'], source: 'scan' },
    },
    {
      what: 'the scan finds none: the default list',
      ask: async () => ' ',
      scan: async () => ({ editors: null }),
      want: { editors: DEFAULT_EDITORS, source: 'default' },
    },
    {
      what: 'both fail: the default list',
      ask: fail,
      scan: fail,
      want: { editors: ['vim', 'nvim', 'vscode', 'emacs', 'nano', 'helix'], source: 'default' },
    },
  ])('$what', async ({ ask, scan, want }) => {
    expect(await findEditors(ask, scan)).toEqual(want);
  });

  it('does not scan when the assistant answered', async () => {
    const scan = vi.fn(async () => ({ editors: [tool('vim')] }));
    await findEditors(async () => 'helix', scan);
    expect(scan).not.toHaveBeenCalled();
  });
});
