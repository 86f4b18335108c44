import { describe, expect, it } from 'vitest';
import { announcement, feedFromHistory, lastAnswerTokens, outcomeItems } from '../../src/lib/conversation/feed';

const user = (content: string, extra: Record<string, unknown> = {}) => ({ role: 'user', content, ...extra });
const assistant = (content: string) => ({ role: 'assistant', content });
const STOPPED = JSON.stringify({ content: 'je lance', segments: [{ type: 'text', text: 'je lance' }], stopped: true, tool_calls: [], tool_results: [] });

// What each item of a feed built from the history is, in a word.
function shape(messages: unknown[], running = 0): string[] {
  return feedFromHistory(messages, running).map((i) => {
    if (i.kind === 'unanswered') return i.pending ? 'pending' : 'unanswered';
    if (i.kind === 'assistant') return i.stopped ? 'assistant(stopped)' : 'assistant';
    return i.kind;
  });
}

describe('feedFromHistory', () => {
  it.each<[string, unknown[], number, string[]]>([
    ['answered messages', [user('a'), assistant('b')], 0, ['user', 'assistant']],
    ['a message with no answer before the next one', [user('a'), user('b'), assistant('c')], 0, ['user', 'unanswered', 'user', 'assistant']],
    ['the last message with no answer', [user('a'), assistant('b'), user('c')], 0, ['user', 'assistant', 'user', 'unanswered']],
    // A turn still running on the server may yet answer the last one, not the earlier ones.
    ['a turn still running', [user('a'), user('b')], 1, ['user', 'unanswered', 'user', 'pending']],
    ['system entries are no answer', [user('a'), { role: 'system', content: 's' }], 0, ['user', 'unanswered']],
    ['a stopped answer is an answer, marked', [user('a'), assistant(STOPPED)], 0, ['user', 'assistant(stopped)']],
    ['a text that only looks stopped', [user('a'), assistant('{"stopped": "yes"}')], 0, ['user', 'assistant']],
  ])('%s', (_name, messages, running, want) => {
    expect(shape(messages, running)).toEqual(want);
  });

  it('keeps the reasons of the images that were not described, dropping malformed ones', () => {
    const [item] = feedFromHistory([
      user('regarde [a.png, b.png]', {
        images: ['1-1.png'],
        image_errors: [{ filename: 'b.png', error: 'vlm API error (500): boom' }, { filename: 'c.png' }, 'x'],
      }),
      assistant('vu'),
    ]);
    expect(item).toMatchObject({ kind: 'user', imageErrors: [{ filename: 'b.png', error: 'vlm API error (500): boom' }] });
  });

  it('carries the tokens of an answer and marks one the provider cut off', () => {
    const cut = JSON.stringify({ content: 'début', interrupted: true, segments: [{ type: 'text', text: 'début' }], tool_calls: [], tool_results: [] });
    const items = feedFromHistory([
      user('a'),
      { role: 'assistant', content: 'b', prompt_tokens: 120, completion_tokens: 8 },
      user('c'),
      { role: 'assistant', content: cut, prompt_tokens: 'x' },
    ]);
    expect(items[1]).toMatchObject({ kind: 'assistant', tokens: { prompt: 120, completion: 8 } });
    expect(items[1]).not.toHaveProperty('interrupted');
    expect(items[3]).toMatchObject({ kind: 'assistant', interrupted: true });
    expect(items[3]).not.toHaveProperty('tokens');
  });
});

describe('lastAnswerTokens', () => {
  it.each<[string, unknown, { prompt: number; completion: number } | undefined]>([
    ['the last answer, past a later user message', [{ role: 'assistant', prompt_tokens: 5, completion_tokens: 1 }, user('q')], { prompt: 5, completion: 1 }],
    ['the last answer only, even without tokens', [{ role: 'assistant', prompt_tokens: 5 }, assistant('b')], undefined],
    ['no history', null, undefined],
  ])('%s', (_name, messages, want) => {
    expect(lastAnswerTokens(messages)).toEqual(want);
  });
});

describe('outcomeItems', () => {
  const t = (key: string, vars?: Record<string, string>) => `${key}${vars ? JSON.stringify(vars) : ''}`;
  const view = { chunks: [], tail: [] };

  it('keeps a stopped answer, even an empty one, marked as stopped and without a notice', () => {
    expect(outcomeItems({ key: 'k', message: '', view, status: 'stopped' }, t)).toEqual([
      { kind: 'assistant', key: 'k', content: '', view, stopped: true },
    ]);
  });

  it('words a failure with the describer given', () => {
    const items = outcomeItems({ key: 'k', message: '', view, status: 'failed', error: new Error('x') }, t, () => 'décrit');
    expect(items).toEqual([{ kind: 'notice', key: expect.any(String), tone: 'error', text: 'studio.failed{"error":"décrit"}' }]);
  });
});

describe('announcement', () => {
  const t = (key: string, vars?: Record<string, string>) => (vars ? `${key}:${vars.text}` : key);
  it.each([
    ['the answer text only, not the tool blocks', { status: 'done', message: JSON.stringify({ segments: [{ type: 'text', text: 'Voilà.' }, { type: 'tool', name: 'terminal', tool_call_id: 'c', args: '{}' }] }) }, 'feed.announce:Voilà.'],
    ['plain text', { status: 'done', message: 'Bonjour' }, 'feed.announce:Bonjour'],
    ['nothing to read', { status: 'done', message: '' }, ''],
    ['a stop', { status: 'stopped', message: 'x' }, 'feed.announceStopped'],
    ['a failure', { status: 'failed', message: '' }, 'feed.announceFailed'],
  ])('%s', (_name, outcome, want) => {
    expect(announcement(outcome, t)).toBe(want);
  });

  it('cuts a long answer', () => {
    const said = announcement({ status: 'done', message: 'a'.repeat(2000) }, t);
    expect(said).toBe(`feed.announce:${'a'.repeat(600)}…`);
  });
});
