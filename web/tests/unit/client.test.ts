import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, request, requestStream, requestVersioned } from '../../src/lib/api/client';
import { saveProfile } from '../../src/lib/api/settings';
import { getConfig, getInfo } from '../../src/lib/api/system';

function mockFetch(status: number, body: string, statusText = '') {
  const fn = vi.fn(async (_url: string, _init?: RequestInit) => new Response(body, { status, statusText }));
  vi.stubGlobal('fetch', fn);
  return fn;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('request', () => {
  it('prefixes /api, sends JSON and parses the answer', async () => {
    const fetch = mockFetch(200, '{"status":"ok"}\n');
    const res = await request<{ status: string }>('/preferences', { method: 'PUT', body: { language: 'en' } });
    expect(res).toEqual({ status: 'ok' });
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe('/api/preferences');
    expect(init?.method).toBe('PUT');
    expect(new Headers(init?.headers).get('Content-Type')).toBe('application/json');
    expect(init?.body).toBe('{"language":"en"}');
  });

  it('uses GET without a body and POST with one', async () => {
    const fetch = mockFetch(200, '{}');
    await getInfo();
    await request('/scan', { body: {} });
    expect(fetch.mock.calls.map(([url, init]) => [url, init?.method, init?.body])).toEqual([
      ['/api/info', 'GET', undefined],
      ['/api/scan', 'POST', '{}'],
    ]);
  });

  it.each([
    ['JSON error field', 400, '{"error":"POST only"}\n', 'Bad Request', 'POST only'],
    ['JSON without error field', 404, '{"status":"missing"}', 'Not Found', 'Not Found'],
    ['non-JSON body', 500, '<html>oops</html>', 'Internal Server Error', 'Internal Server Error'],
    ['empty body', 502, '', 'Bad Gateway', 'Bad Gateway'],
    ['non-JSON body, no status text', 503, 'down', '', 'HTTP 503'],
  ])('throws on a non-2xx answer: %s', async (_name, status, body, statusText, message) => {
    mockFetch(status, body, statusText);
    const err = await request('/config').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe(message);
    expect((err as ApiError).status).toBe(status);
  });

  it('gives undefined for an empty successful answer', async () => {
    mockFetch(200, '');
    await expect(request('/chat/clear', { body: {} })).resolves.toBeUndefined();
  });
});

describe('versions', () => {
  it('reads the ETag of an answer and sends If-Match only when asked', async () => {
    const fetch = vi.fn(
      async (_url: string, _init?: RequestInit) =>
        new Response('{"status":"ok"}', { headers: { ETag: '"0123456789abcdef"' } }),
    );
    vi.stubGlobal('fetch', fetch);
    await expect(requestVersioned('/config')).resolves.toEqual({ data: { status: 'ok' }, version: '"0123456789abcdef"' });
    await expect(saveProfile({ name: 'Ada' }, undefined, '"aaaa"')).resolves.toEqual({
      status: 'ok',
      version: '"0123456789abcdef"',
    });
    await saveProfile({ name: 'Ada' });
    const sent = fetch.mock.calls.map(([, init]) => new Headers(init?.headers).get('If-Match'));
    expect(sent).toEqual([null, '"aaaa"', null]);
  });

  it('gives the configuration its version, and none when the answer has no ETag', async () => {
    vi.stubGlobal('fetch', async () => new Response('{"profile":{}}', { headers: { ETag: '"v1"' } }));
    await expect(getConfig()).resolves.toEqual({ profile: {}, version: '"v1"' });
    vi.stubGlobal('fetch', async () => new Response('{"profile":{}}'));
    expect(await getConfig()).not.toHaveProperty('version');
  });
});

describe('requestStream', () => {
  it('reads the event stream of a successful answer', async () => {
    const fetch = mockFetch(200, 'data: {"content":"hi"}\n\ndata: {"done":true}\n\n');
    const res = await requestStream('/chat', { message: 'x', stream: true });
    expect(res).toEqual({ text: 'hi', done: true });
    expect(fetch.mock.calls[0]![1]?.method).toBe('POST');
  });

  it('throws the error field of a failed answer', async () => {
    mockFetch(400, '{"error":"message required"}', 'Bad Request');
    await expect(requestStream('/chat', {})).rejects.toThrow('message required');
  });
});
