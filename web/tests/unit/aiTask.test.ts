import { describe, expect, it } from 'vitest';
import type { JsonObject, JsonValue } from '../../src/lib/api/client';
import { answerView, cellText, rowJob, UNPARSED_ERROR } from '../../src/features/config/utils/aiTask';

describe('answerView', () => {
  const tools: JsonObject[] = [
    { name: 'git', installed: true, version: '2.43.0', latest: '2.47.1', needs_update: true, category: 'vcs' },
    { name: 'uv', installed: false, version: '', latest: '0.5.0', needs_update: false, category: 'runtime', note: 'x' },
  ];
  it.each<[string, JsonValue, unknown]>([
    [
      'the tools of a check, columns in order of first appearance',
      { tools },
      { kind: 'rows', columns: ['name', 'installed', 'version', 'latest', 'needs_update', 'category', 'note'], rows: tools },
    ],
    ['a bare array of rows', tools, { kind: 'rows', columns: ['name', 'installed', 'version', 'latest', 'needs_update', 'category', 'note'], rows: tools }],
    // As the server gives them back: keys in alphabetical order.
    [
      'the naming column first again',
      [{ category: 'vcs', latest: '2', name: 'git' }, { category: 'ai', extra: 1, name: 'claude' }],
      { kind: 'rows', columns: ['name', 'category', 'latest', 'extra'], rows: [{ category: 'vcs', latest: '2', name: 'git' }, { category: 'ai', extra: 1, name: 'claude' }] },
    ],
    [
      'the tool field first in a report',
      { error: '', message: 'done', tool: 'gh', updated: true },
      { kind: 'fields', fields: [['tool', 'gh'], ['error', ''], ['message', 'done'], ['updated', true]] },
    ],
    [
      'an update report',
      { tool: 'gh', previous_version: '2.0', version: '2.1', updated: true, message: 'ok', error: '' },
      { kind: 'fields', fields: [['tool', 'gh'], ['previous_version', '2.0'], ['version', '2.1'], ['updated', true], ['message', 'ok'], ['error', '']] },
    ],
    ['the server’s unparsed answer', { raw: 'I could not do it.', error: UNPARSED_ERROR }, { kind: 'unparsed' }],
    // The model's own object that happens to carry the same error text is still its answer.
    ['a report that names the parse error among other fields', { error: UNPARSED_ERROR, tool: 'x' }, { kind: 'fields', fields: [['tool', 'x'], ['error', UNPARSED_ERROR]] }],
    ['a one-key object around an empty list', { tools: [] }, { kind: 'fields', fields: [['tools', []]] }],
    ['a one-key object around scalars', { tools: ['git', 'uv'] }, { kind: 'fields', fields: [['tools', ['git', 'uv']]] }],
    ['an array of scalars', [1, 2], { kind: 'value', value: [1, 2] }],
    ['a mixed array', [{ a: 1 }, 2], { kind: 'value', value: [{ a: 1 }, 2] }],
    ['a string', 'done', { kind: 'value', value: 'done' }],
    ['null', null, { kind: 'value', value: null }],
  ])('%s', (_name, result, want) => {
    expect(answerView(result)).toEqual(want);
  });
});

describe('cellText', () => {
  const yesNo = (b: boolean) => (b ? 'oui' : 'non');
  it.each<[JsonValue | undefined, string]>([
    [undefined, '—'],
    [null, '—'],
    ['', '—'],
    [true, 'oui'],
    [false, 'non'],
    [0, '0'],
    ['1.2.3', '1.2.3'],
    [{ a: [1] }, '{"a":[1]}'],
  ])('%o', (v, want) => {
    expect(cellText(v, yesNo)).toBe(want);
  });
});

describe('rowJob', () => {
  it.each<[string, Record<string, JsonValue>, unknown]>([
    ['missing tool: install', { name: 'uv', installed: false, needs_update: false }, { task: 'install_tool', tool: 'uv' }],
    ['missing wins over behind', { name: 'uv', installed: false, needs_update: true }, { task: 'install_tool', tool: 'uv' }],
    ['behind: update', { name: 'gh', installed: true, needs_update: true }, { task: 'update_tool', tool: 'gh' }],
    ['up to date: nothing', { name: 'git', installed: true, needs_update: false }, null],
    // "false" as text is not the model saying it is missing.
    ['flags as text are not flags', { name: 'git', installed: 'false', needs_update: 'true' }, null],
    ['no name: nothing', { installed: false }, null],
    ['blank name: nothing', { name: '  ', installed: false }, null],
    ['name trimmed', { name: ' go ', needs_update: true }, { task: 'update_tool', tool: 'go' }],
  ])('%s', (_name, row, want) => {
    expect(rowJob(row)).toEqual(want);
  });
});
