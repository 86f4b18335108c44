import { describe, expect, it } from 'vitest';
import { MAX_BUFFER, parseSavedBuffers, parseSavedTabs, restoredText, Scrollback } from '../../src/features/shell/utils/tabs';

const tab = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `T ${id}`,
  type: 'local',
  shell: '',
  host: '',
  port: 0,
  user: '',
  key_path: '',
  ...extra,
});

describe('parseSavedTabs', () => {
  const ssh = tab('s', { type: 'ssh', host: 'example.org', port: 2222, user: 'me', key_path: '~/.ssh/k' });
  it.each([
    ['missing', null, null],
    ['not JSON', '{oops', null],
    ['not a list', '{"id":"a"}', null],
    ['empty list', '[]', null],
    ['eight tabs', JSON.stringify(Array.from({ length: 8 }, (_, i) => tab(`t${i}`))), null],
    ['an entry that is not an object', JSON.stringify([tab('a'), 'b']), null],
    ['an unknown type', JSON.stringify([tab('a', { type: 'telnet' })]), null],
    ['a number as id', JSON.stringify([tab('a', { id: 1 })]), null],
    ['an empty id', JSON.stringify([tab('')]), null],
    ['two tabs with one id', JSON.stringify([tab('a'), tab('a')]), null],
    ['a port out of range', JSON.stringify([tab('a', { port: 70000 })]), null],
    ['a fractional port', JSON.stringify([tab('a', { port: 22.5 })]), null],
    ['ssh without host', JSON.stringify([tab('a', { type: 'ssh' })]), null],
    ['an over-long field', JSON.stringify([tab('a', { name: 'x'.repeat(5000) })]), null],
  ])('discards %s', (_name, raw, want) => {
    expect(parseSavedTabs(raw)).toBe(want);
  });

  it('keeps a session id of the server\'s form and drops any other, not the tab', () => {
    const id = '0123456789abcdef'.repeat(2);
    expect(parseSavedTabs(JSON.stringify([tab('a', { session: id })]))).toEqual([tab('a', { session: id })]);
    for (const bad of ['x'.repeat(10_000), id.toUpperCase(), 7, null, '../etc']) {
      expect(parseSavedTabs(JSON.stringify([tab('a', { session: bad })]))).toEqual([tab('a')]);
    }
  });

  it('keeps seven valid tabs, filling absent fields', () => {
    const tabs = [...Array.from({ length: 6 }, (_, i) => tab(`t${i}`)), ssh];
    expect(parseSavedTabs(JSON.stringify(tabs))).toEqual(tabs);
    expect(parseSavedTabs(JSON.stringify([{ id: 'a', type: 'local' }]))).toEqual([
      { id: 'a', name: '', type: 'local', shell: '', host: '', port: 0, user: '', key_path: '' },
    ]);
  });
});

describe('parseSavedBuffers', () => {
  it.each([
    ['missing', null, {}],
    ['not JSON', 'nope', {}],
    ['a list', '["a"]', {}],
    ['values that are not text are dropped', '{"a":"x","b":3,"c":null}', { a: 'x' }],
  ])('%s', (_name, raw, want) => {
    expect(parseSavedBuffers(raw)).toEqual(want);
  });

  it('keeps the newest part of an over-long buffer', () => {
    const long = 'a'.repeat(MAX_BUFFER) + 'tail';
    const got = parseSavedBuffers(JSON.stringify({ t: long })).t!;
    expect(got.length).toBe(MAX_BUFFER);
    expect(got.endsWith('tail')).toBe(true);
  });
});

describe('Scrollback', () => {
  it.each([
    ['empty', '', [], 10, ''],
    ['under the limit', 'ab', ['cd', 'ef'], 10, 'abcdef'],
    ['over the limit keeps the end', 'abcdef', ['ghij'], 6, 'efghij'],
    ['many frames past twice the limit', '', ['abc', 'def', 'ghi', 'jkl', 'mno'], 4, 'lmno'],
    ['a start longer than the limit', 'abcdefgh', [], 3, 'fgh'],
  ])('%s', (_name, initial, frames, max, want) => {
    const s = new Scrollback(initial, max);
    for (const f of frames) s.append(f);
    expect(s.text()).toBe(want);
    // Reading does not change what is kept.
    expect(s.text()).toBe(want);
  });
});

describe('restoredText', () => {
  it.each([
    ['nothing saved', '', ''],
    ['ends at a prompt', 'out\r\nvm$ ', 'out\r\nvm$ \x1b[0m\r\n'],
    ['ends with CR LF', 'out\r\n', 'out\r\n\x1b[0m'],
    ['ends with a bare LF', 'out\n', 'out\n\x1b[0m\r'],
    ['ends inside a colour', '\x1b[31mred', '\x1b[31mred\x1b[0m\r\n'],
  ])('%s', (_name, saved, want) => {
    expect(restoredText(saved)).toBe(want);
  });
});
