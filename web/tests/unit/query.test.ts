import { focusManager, QueryObserver, type QueryClient, type QueryFunctionContext, type QueryObserverOptions } from '@tanstack/react-query';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { editorsQuery } from '../../src/features/first-visit/api/editors';
import { skillsQuery, terminalThemesQuery, updatesQuery } from '../../src/features/config/api/queries';
import { analysisQuery, sessionsQuery, shellHistoryQuery } from '../../src/features/shell/api/queries';
import { activateProvider, currentProviders, historyQuery, prefetchStudio } from '../../src/features/studio/api/history';
import { ApiError } from '../../src/lib/api/client';
import { createQueryClient } from '../../src/lib/api/query';
import { configQuery, infoQuery, providersQuery, type Info } from '../../src/lib/api/system';

const INFO: Info = { name: 'orvex', version: '1.2.3', author: 'x', sudo: false };

const providers = (active: string) => ({
  providers: ['minimax', 'mimo'].map((name) => ({ name, model: '', base_url: '', active: name === active, api_key: '' })),
});

// A fetch that answers when the test says so and, like the real one, rejects with an
// AbortError as soon as its signal aborts.
function fakeFetch() {
  const calls: { url: string; method: string; signal: AbortSignal | undefined; answer: (res: Response) => void }[] = [];
  vi.stubGlobal(
    'fetch',
    (url: string, init?: RequestInit) =>
      new Promise<Response>((resolve, reject) => {
        const signal = init?.signal ?? undefined;
        signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        calls.push({ url, method: init?.method ?? 'GET', signal, answer: resolve });
      }),
  );
  return calls;
}

const json = (v: unknown) => new Response(JSON.stringify(v));

// Lets the pending promise callbacks run.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

// What an observer (a mounted component) of the query has seen.
function watch(client: QueryClient, options: QueryObserverOptions<any, any, any, any, any>) {
  const observer = new QueryObserver(client, options);
  const seen: { status: string; data: unknown; error: unknown }[] = [];
  const stop = observer.subscribe((r) => {
    if (r.fetchStatus === 'idle') seen.push({ status: r.status, data: r.data, error: r.error });
  });
  return { observer, seen, stop };
}

afterEach(() => {
  vi.unstubAllGlobals();
  focusManager.setFocused(undefined);
});

describe('query layer', () => {
  it('reports the answer', async () => {
    const calls = fakeFetch();
    const { seen } = watch(createQueryClient(), infoQuery);
    expect(calls.map((c) => c.url)).toEqual(['/api/info']);
    calls[0]!.answer(json(INFO));
    await settled();
    expect(seen).toEqual([{ status: 'success', data: INFO, error: null }]);
  });

  it("reports a failed answer with the server's error, at once and without retrying", async () => {
    const calls = fakeFetch();
    const { seen } = watch(createQueryClient(), configQuery);
    calls[0]!.answer(new Response('{"error":"no config"}', { status: 404 }));
    await settled();
    expect(seen).toHaveLength(1);
    expect(seen[0]!.status).toBe('error');
    expect(seen[0]!.error).toBeInstanceOf(ApiError);
    expect((seen[0]!.error as ApiError).message).toBe('no config');
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(calls).toHaveLength(1);
  });

  it('aborts the request when its last component goes, and reports nothing, not even the abort', async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    const a = watch(client, providersQuery);
    const b = watch(client, providersQuery);
    a.stop();
    expect(calls[0]!.signal?.aborted).toBe(false);
    b.stop();
    expect(calls[0]!.signal?.aborted).toBe(true);
    await settled();
    expect([...a.seen, ...b.seen]).toEqual([]);
  });

  it('makes one request for the components that show the same data and gives each the answer', async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    const a = watch(client, providersQuery);
    const b = watch(client, providersQuery);
    expect(calls).toHaveLength(1);
    calls[0]!.answer(json(providers('minimax')));
    await settled();
    expect(a.seen).toEqual(b.seen);
    expect(a.seen.at(-1)?.data).toEqual(providers('minimax'));
  });

  it('reads again on invalidate; the answer of the request it replaced never shows', async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    const { seen } = watch(client, providersQuery);
    calls[0]!.answer(json(providers('minimax')));
    await settled();
    const invalidate = async () => {
      void client.invalidateQueries({ queryKey: providersQuery.queryKey });
      await settled();
    };
    await invalidate();
    await invalidate();
    expect(calls).toHaveLength(3);
    expect(calls[1]!.signal?.aborted).toBe(true);
    calls[1]!.answer(json(providers('mimo')));
    calls[2]!.answer(json({ providers: [] }));
    await settled();
    expect(seen.map((s) => s.data)).toEqual([providers('minimax'), { providers: [] }]);
  });

  it('reports a load that throws at once as failed', async () => {
    const { seen } = watch(createQueryClient(), {
      queryKey: ['bad'],
      queryFn: () => {
        throw new Error('bad input');
      },
    });
    await settled();
    expect(seen).toEqual([{ status: 'error', data: undefined, error: new Error('bad input') }]);
  });

  it('cancels harmlessly after the answer', async () => {
    const calls = fakeFetch();
    const { seen, stop } = watch(createQueryClient(), infoQuery);
    calls[0]!.answer(json(INFO));
    await settled();
    expect(() => stop()).not.toThrow();
    expect(seen).toHaveLength(1);
  });

  it('gives the Studio the history read as the console opened, without asking again', async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    prefetchStudio(client);
    const { seen } = watch(client, historyQuery);
    calls[0]!.answer(json({ messages: [], tokens: 3 }));
    await settled();
    expect(calls.map((c) => c.url)).toEqual(['/api/chat/history?limit=100']);
    expect(seen.at(-1)?.data).toEqual({ messages: [], tokens: 3 });
  });

  it("shares the providers between the Studio's commands and the Providers panel", async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    const panel = watch(client, providersQuery);
    calls[0]!.answer(json(providers('minimax')));
    await settled();

    // `/model` reads the list as it is now, and the panel sees the same answer.
    const listed = currentProviders(client);
    calls[1]!.answer(json(providers('mimo')));
    expect((await listed).find((p) => p.active)?.name).toBe('mimo');
    expect(panel.seen.at(-1)?.data).toEqual(providers('mimo'));

    // `/model change` saves, then every screen that shows the list reads it again.
    const switched = activateProvider(client, 'minimax');
    await settled();
    expect([calls[2]!.method, calls[2]!.url]).toEqual(['PUT', '/api/config/provider']);
    calls[2]!.answer(json({ status: 'ok' }));
    await settled();
    expect(calls[3]!.url).toBe('/api/providers');
    calls[3]!.answer(json(providers('minimax')));
    await switched;
    expect(panel.seen.at(-1)?.data).toEqual(providers('minimax'));
    expect(calls).toHaveLength(4);
  });

  it('reads again on focus only what asks for it', async () => {
    const calls = fakeFetch();
    const client = createQueryClient();
    client.mount();
    watch(client, infoQuery);
    watch(client, historyQuery);
    watch(client, configQuery);
    for (const c of calls) c.answer(json({}));
    await settled();
    focusManager.setFocused(false);
    focusManager.setFocused(true);
    await settled();
    expect(calls.slice(3).map((c) => c.url)).toEqual(['/api/info']);
    client.unmount();
  });

  // A query whose request does not get the signal would never be aborted.
  it.each([
    ['info', infoQuery, '/api/info'],
    ['config', configQuery, '/api/config'],
    ['providers', providersQuery, '/api/providers'],
    ['chat history', historyQuery, '/api/chat/history?limit=100'],
    ['shell history', shellHistoryQuery, '/api/shell/chat/history'],
    ['analysis', analysisQuery, '/api/shell/analysis'],
    ['terminal sessions', sessionsQuery, '/api/terminal/sessions'],
    ['terminal themes', terminalThemesQuery, '/api/terminal/themes'],
    ['skills', skillsQuery, '/api/skills'],
    ['updates', updatesQuery, '/api/updates'],
    ['editors', editorsQuery, '/api/editors'],
  ] as const)('the %s query hands its signal to the request', (_name, options, url) => {
    const calls = fakeFetch();
    const signal = new AbortController().signal;
    const run = options.queryFn as (ctx: QueryFunctionContext) => Promise<unknown>;
    void run({ signal, queryKey: options.queryKey, meta: undefined } as unknown as QueryFunctionContext).catch(() => {});
    expect(calls.map((c) => [c.url, c.signal])).toEqual([[url, signal]]);
  });
});
