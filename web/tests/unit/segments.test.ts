import { describe, expect, it } from 'vitest';
import { parseAnswer, TurnBuilder } from '../../src/lib/conversation/segments';

const call = (id: string, name = 'terminal', args = '{"command":"ls"}') => ({ tool_call_id: id, name, args });
const result = (id: string, content: string, extra: Record<string, unknown> = {}) => ({
  tool_call_id: id,
  content,
  is_error: false,
  ...extra,
});

describe('TurnBuilder', () => {
  it('keeps text and tool segments in order and fills blocks by call id', () => {
    const b = new TurnBuilder();
    b.content('Je regarde.');
    b.toolCall(call('a'));
    b.toolCall(call('b', 'read_file', '{"path":"/x"}'));
    // Results may come in another order than the calls.
    b.toolResult(result('b', 'contenu'));
    b.toolResult({ ...result('a', 'denied'), is_error: true });
    b.content('Voilà ');
    b.content('tout.');
    expect(b.segments()).toEqual([
      { type: 'text', text: 'Je regarde.' },
      { type: 'tool', tool_call_id: 'a', name: 'terminal', args: '{"command":"ls"}', result: 'denied', is_error: true },
      { type: 'tool', tool_call_id: 'b', name: 'read_file', args: '{"path":"/x"}', result: 'contenu', is_error: false },
      { type: 'text', text: 'Voilà tout.' },
    ]);
    const stored = JSON.parse(b.message());
    expect(stored.content).toBe('Voilà tout.');
    expect(stored.tool_calls).toEqual([call('a'), call('b', 'read_file', '{"path":"/x"}')]);
    expect(stored.tool_results.map((r: { tool_call_id: string; result: string; is_error: boolean }) => [r.tool_call_id, r.result, r.is_error])).toEqual([
      ['b', 'contenu', false],
      ['a', 'denied', true],
    ]);
    expect(stored.segments).toEqual(b.segments());
  });

  it.each([
    ['text only is kept as text', (b: TurnBuilder) => b.content('Bonjour'), 'Bonjour'],
    ['nothing gives an empty text', () => {}, ''],
  ])('%s', (_name, feed, want) => {
    const b = new TurnBuilder();
    feed(b);
    expect(b.message()).toBe(want);
    expect(b.hasTools()).toBe(false);
  });

  it('gives a result without its call a block of its own, and the final text is empty after a tool', () => {
    const b = new TurnBuilder();
    b.toolResult(result('zz', 'orphan'));
    expect(b.segments()).toEqual([{ type: 'tool', tool_call_id: 'zz', name: '', args: '', result: 'orphan', is_error: false }]);
    expect(JSON.parse(b.message()).content).toBe('');
  });

  it('fills the open block when an id repeats', () => {
    const b = new TurnBuilder();
    b.toolCall(call('same'));
    b.toolResult(result('same', 'one'));
    b.toolCall(call('same'));
    b.toolResult(result('same', 'two'));
    expect(b.segments().map((s) => (s.type === 'tool' ? s.result : s.text))).toEqual(['one', 'two']);
  });

  it('marks a sudo-blocked command', () => {
    const b = new TurnBuilder();
    b.toolCall(call('s'));
    const seg = b.toolResult(result('s', 'needs password', { sudo_blocked: 'true', command: 'sudo apt update' }));
    expect(seg).toMatchObject({ sudo_blocked: true, command: 'sudo apt update' });
  });
});

describe('parseAnswer', () => {
  const serverForm = JSON.stringify({
    content: 'fini',
    tool_calls: [call('1'), call('2', 'read_file', '{}')],
    tool_results: [
      { tool_call_id: '2', name: 'read_file', args: '{}', result: 'r2', is_error: true },
      { tool_call_id: '1', name: 'terminal', args: '', result: 'r1', is_error: false },
      { tool_call_id: '9', name: 'web_fetch', args: '', result: 'r9', is_error: false },
    ],
  });
  const built = new TurnBuilder();
  built.content('avant');
  built.toolCall(call('x'));
  built.toolResult(result('x', 'out'));
  built.content('après');

  it.each([
    ['plain text', 'Bonjour **toi**', [{ type: 'text', text: 'Bonjour **toi**' }]],
    ['empty', '', []],
    ['not JSON although it starts with a brace', '{ pas du json', [{ type: 'text', text: '{ pas du json' }]],
    ['a JSON list', '[1,2]', [{ type: 'text', text: '[1,2]' }]],
    ['a JSON object that is not an answer', '{"a":1}', [{ type: 'text', text: '{"a":1}' }]],
    ['the console form with segments', built.message(), built.segments()],
    [
      "the server's form: calls with their results, orphan results, then the text",
      serverForm,
      [
        { type: 'tool', tool_call_id: '1', name: 'terminal', args: '{"command":"ls"}', result: 'r1', is_error: false },
        { type: 'tool', tool_call_id: '2', name: 'read_file', args: '{}', result: 'r2', is_error: true },
        { type: 'tool', tool_call_id: '9', name: 'web_fetch', args: '', result: 'r9', is_error: false },
        { type: 'text', text: 'fini' },
      ],
    ],
    [
      'segments that are not a list fall back to the records',
      JSON.stringify({ segments: 'oops', content: 'texte', tool_calls: 'bad', tool_results: [null, 3] }),
      [{ type: 'text', text: 'texte' }],
    ],
    [
      'damaged segment entries are skipped',
      JSON.stringify({ segments: [null, { type: 'text' }, { type: 'tool' }, { type: 'tool', name: 'terminal', result: 5 }, { type: 'text', text: 'ok' }] }),
      [
        { type: 'tool', tool_call_id: '', name: 'terminal', args: '' },
        { type: 'text', text: 'ok' },
      ],
    ],
    [
      'nothing usable shows the stored text',
      JSON.stringify({ segments: [1, 2], content: 7 }),
      [{ type: 'text', text: '{"segments":[1,2],"content":7}' }],
    ],
  ])('%s', (_name, content, want) => {
    expect(parseAnswer(content)).toEqual(want);
  });
});
