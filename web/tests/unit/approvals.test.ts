import { describe, expect, it } from 'vitest';
import { readEventStream } from '../../src/lib/api/stream';
import { pendingApprovals } from '../../src/lib/approvals';

function body(text: string): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream<Uint8Array>({
    start(controller) {
      controller.enqueue(enc.encode(text));
      controller.close();
    },
  });
}

const request = (id: string, call: string) =>
  `data: ${JSON.stringify({ approval_request: { id, tool_call_id: call, tool: 'terminal', kind: 'command', subject: 'rm -r /x', rule: 'built-in: rm -r outside the working folder', suggestion: 'rm -r *', args: '', timeout_seconds: 600 } })}\n\n`;

describe('approval events', () => {
  it('are held until their end, and the comment lines that probe the browser are skipped', async () => {
    const seen: number[] = [];
    const res = await readEventStream(
      body(
        request('ap-1', 'c1') +
          ': waiting\n\n' +
          request('ap-2', 'c2') +
          `data: ${JSON.stringify({ tool_call: { tool_call_id: 'c3', name: 'x', args: '' } })}\n\n` +
          `data: ${JSON.stringify({ approval_end: { id: 'ap-1', decision: 'deny', by: 'user' } })}\n\n` +
          // A malformed request is ignored.
          `data: ${JSON.stringify({ approval_request: { tool: 'x' } })}\n\n` +
          `data: ${JSON.stringify({ content: 'ok' })}\n\n` +
          `data: {"done":"true"}\n\n`,
      ),
      { onToolCall: () => seen.push(pendingApprovals()), onContent: () => seen.push(pendingApprovals()) },
    );
    expect(res.done).toBe(true);
    expect(res.text).toBe('ok');
    // Two waited when the tool call came; one was left after the end of ap-1.
    expect(seen).toEqual([2, 1]);
  });
});
