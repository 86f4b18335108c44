import { describe, expect, it } from 'vitest';
import { readEventStream, StreamError, type StreamHandlers } from '../../src/lib/api/stream';

// A body that delivers the given chunks one read at a time.
function body(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      const c = chunks[i++];
      if (c === undefined) controller.close();
      else controller.enqueue(typeof c === 'string' ? enc.encode(c) : c);
    },
  });
}

function recorder() {
  const log: string[] = [];
  const handlers: StreamHandlers = {
    onContent: (chunk) => log.push(`content:${chunk}`),
    onThinkingStart: () => log.push('thinking_start'),
    onThinking: (chunk) => log.push(`thinking:${chunk}`),
    onThinkingEnd: () => log.push('thinking_end'),
    onToolCall: (c) => log.push(`call:${c.name}:${c.tool_call_id}`),
    onToolResult: (r) => log.push(`result:${r.tool_call_id}:${r.content}:${r.is_error === true}`),
  };
  return { log, handlers };
}

describe('readEventStream', () => {
  it('dispatches events in order and resolves on done', async () => {
    const { log, handlers } = recorder();
    const res = await readEventStream(
      body([
        'data: {"content":"Bon"}\n\n',
        'data: {"tool_call":{"name":"read_file","tool_call_id":"c1"}}\n\n',
        'data: {"tool_result":{"tool_call_id":"c1","content":"ok","is_error":false}}\n\n',
        'data: {"thinking_start":true}\n\ndata: {"thinking":"hm"}\n\ndata: {"thinking_end":true}\n\n',
        'data: {"content":"jour"}\n\n',
        'data: {"done":true,"tokens":42}\n\n',
        'data: {"content":"after done"}\n\n',
      ]),
      handlers,
    );
    expect(res).toEqual({ text: 'Bonjour', done: true, tokens: 42 });
    expect(log).toEqual([
      'content:Bon',
      'call:read_file:c1',
      'result:c1:ok:false',
      'thinking_start',
      'thinking:hm',
      'thinking_end',
      'content:jour',
    ]);
  });

  // The server writes done as the text "true"; the shell assistant adds its token count.
  it.each([
    ['text', 'data: {"done":"true"}\n\n', { text: 'x', done: true }],
    ['text with tokens', 'data: {"done":"true","tokens":1234}\n\n', { text: 'x', done: true, tokens: 1234 }],
    // A turn stopped on the server ends with done too; only `stopped` tells it apart.
    ['stopped', 'data: {"done":"true","stopped":true}\n\n', { text: 'x', done: true, stopped: true }],
    ['stopped, with tokens', 'data: {"done":"true","stopped":true,"tokens":9}\n\n', { text: 'x', done: true, stopped: true, tokens: 9 }],
  ])('ends on done as %s', async (_name, end, result) => {
    const res = await readEventStream(body(['data: {"content":"x"}\n\n', end, 'data: {"content":"y"}\n\n']));
    expect(res).toEqual(result);
  });

  it('hands over the images that were not described, leaving out malformed entries', async () => {
    const seen: unknown[] = [];
    const res = await readEventStream(
      body([
        'data: {"image_errors":[{"filename":"a.png","error":"vlm API error (500): boom"},{"filename":3},null]}\n\n',
        'data: {"content":"vu"}\n\n',
        'data: {"done":"true"}\n\n',
      ]),
      { onImageErrors: (e) => seen.push(e) },
    );
    expect(seen).toEqual([[{ filename: 'a.png', error: 'vlm API error (500): boom' }]]);
    expect(res).toEqual({ text: 'vu', done: true });
  });

  it('joins lines and characters split across chunks', async () => {
    const bytes = new TextEncoder().encode('data: {"content":"é€"}\n');
    // Cut inside the prefix, inside the JSON and inside a multi-byte character.
    const chunks = [bytes.slice(0, 3), bytes.slice(3, 20), bytes.slice(20, 21), bytes.slice(21)];
    const res = await readEventStream(body([...chunks, 'data: {"done":true}\n']));
    expect(res).toEqual({ text: 'é€', done: true });
  });

  it.each([
    ['non-JSON data line', 'data: not json\n'],
    ['line without the data prefix', 'event: {"content":"x"}\n'],
    ['prefix without the space', 'data:{"content":"x"}\n'],
    ['JSON that is not an object', 'data: "x"\n'],
    ['empty data', 'data: \n'],
  ])('ignores a %s', async (_name, line) => {
    const res = await readEventStream(body(['data: {"content":"a"}\n', line, 'data: {"content":"b"}\n']));
    expect(res.text).toBe('ab');
  });

  it('resolves with the text so far when the stream ends without done', async () => {
    const res = await readEventStream(body(['data: {"content":"partial"}\n', 'data: {"content":" text"}']));
    expect(res).toEqual({ text: 'partial text', done: false });
  });

  it('accepts CRLF line ends', async () => {
    const res = await readEventStream(body(['data: {"content":"x"}\r\n\r\ndata: {"done":true}\r\n']));
    expect(res).toEqual({ text: 'x', done: true });
  });

  it('rejects with the message of an error event', async () => {
    const { log, handlers } = recorder();
    const p = readEventStream(
      body(['data: {"content":"a"}\n', 'data: {"error":"provider down"}\n', 'data: {"done":true}\n']),
      handlers,
    );
    await expect(p).rejects.toThrow(StreamError);
    await expect(p).rejects.toThrow('provider down');
    expect(log).toEqual(['content:a']);
  });

  it('takes error before done and done before content in one event', async () => {
    await expect(readEventStream(body(['data: {"error":"boom","done":true}\n']))).rejects.toThrow('boom');
    const res = await readEventStream(body(['data: {"done":true,"content":"late"}\n']));
    expect(res).toEqual({ text: '', done: true });
  });
});
