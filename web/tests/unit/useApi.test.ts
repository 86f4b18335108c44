import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/lib/api/client';
import { getInfo, type Info } from '../../src/lib/api/system';
import { startRequest, type ApiState } from '../../src/lib/api/useApi';

const INFO: Info = { name: 'orvex', version: '1.2.3', author: 'x', sudo: false };

// A fetch that answers when the test says so and, like the real one, rejects with an
// AbortError as soon as its signal aborts.
function fakeFetch() {
  const calls: { url: string; signal: AbortSignal | undefined; answer: (res: Response) => void }[] = [];
  vi.stubGlobal(
    'fetch',
    (url: string, init?: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        const signal = init?.signal ?? undefined;
        signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        calls.push({ url, signal, answer: resolve });
      }),
  );
  return calls;
}

// Lets the pending promise callbacks run.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('startRequest', () => {
  it('reports the answer', async () => {
    const calls = fakeFetch();
    const states: ApiState<Info>[] = [];
    startRequest(getInfo, (s) => states.push(s));
    expect(calls.map((c) => c.url)).toEqual(['/api/info']);
    calls[0]!.answer(new Response(JSON.stringify(INFO)));
    await settled();
    expect(states).toEqual([{ status: 'ok', data: INFO }]);
  });

  it('reports a failed answer', async () => {
    const calls = fakeFetch();
    const states: ApiState<Info>[] = [];
    startRequest(getInfo, (s) => states.push(s));
    calls[0]!.answer(new Response('{"error":"no config"}', { status: 404 }));
    await settled();
    expect(states).toHaveLength(1);
    const state = states[0]!;
    expect(state.status).toBe('failed');
    const error = state.status === 'failed' ? state.error : undefined;
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe('no config');
  });

  it('aborts the request on cancel and reports nothing, not even the abort', async () => {
    const calls = fakeFetch();
    const settle = vi.fn();
    const cancel = startRequest(getInfo, settle);
    expect(calls[0]!.signal?.aborted).toBe(false);
    cancel();
    expect(calls[0]!.signal?.aborted).toBe(true);
    await settled();
    expect(settle).not.toHaveBeenCalled();
  });

  it('drops an answer that comes after cancel', async () => {
    const settle = vi.fn();
    let answer: (info: Info) => void = () => {};
    // A load that does not listen to its signal.
    const cancel = startRequest(() => new Promise<Info>((resolve) => (answer = resolve)), settle);
    cancel();
    answer(INFO);
    await settled();
    expect(settle).not.toHaveBeenCalled();
  });

  it('keeps the first request from answering for the second', async () => {
    const calls = fakeFetch();
    const states: ApiState<Info>[] = [];
    const cancel = startRequest(getInfo, (s) => states.push(s));
    cancel();
    startRequest(getInfo, (s) => states.push(s));
    calls[0]!.answer(new Response(JSON.stringify({ ...INFO, version: 'old' })));
    calls[1]!.answer(new Response(JSON.stringify(INFO)));
    await settled();
    expect(states).toEqual([{ status: 'ok', data: INFO }]);
  });

  it('reports a load that throws at once as failed', async () => {
    const states: ApiState<Info>[] = [];
    startRequest<Info>(() => {
      throw new Error('bad input');
    }, (s) => states.push(s));
    await settled();
    expect(states).toEqual([{ status: 'failed', error: new Error('bad input') }]);
  });

  it('cancels harmlessly after the answer', async () => {
    const calls = fakeFetch();
    const settle = vi.fn();
    const cancel = startRequest(getInfo, settle);
    calls[0]!.answer(new Response(JSON.stringify(INFO)));
    await settled();
    expect(() => cancel()).not.toThrow();
    expect(settle).toHaveBeenCalledTimes(1);
  });
});
