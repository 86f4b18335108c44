// The console's only way to the server: every call of the local API goes through `request`
// (or `requestStream`); the files beside this one (chat.ts, shell.ts, terminal.ts, ...) name the
// routes, one file per group of the server's handlers.

import { readDataEvents, readEventStream, type StreamHandlers, type StreamResult } from './stream';

export class ApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'PUT' | 'DELETE';
  body?: unknown;
  signal?: AbortSignal;
  // The version a change was based on (a read's `version`): the server refuses the change with
  // 409 "changed elsewhere" when the data has changed since.
  ifMatch?: string;
}

// An answer with the version of the data it shows or leaves (its ETag; null when it has none).
export interface Versioned<T> {
  data: T;
  version: string | null;
}

// A JSON value as the server passes it through (tool arguments, outside answers).
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// The answer of the routes that only acknowledge.
export interface StatusOk {
  status: 'ok';
}

// The text shown for a failure of any kind: an ApiError's is the server's `error` field.
export function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return String(error);
}

const BASE = '/api';

// The address of an API path, for what is not fetched as JSON (images, the terminal socket).
export function apiURL(path: string): string {
  return BASE + path;
}

function init(options: RequestOptions): RequestInit {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (options.ifMatch) headers['If-Match'] = options.ifMatch;
  const req: RequestInit = {
    method: options.method ?? (options.body === undefined ? 'GET' : 'POST'),
    headers,
  };
  if (options.body !== undefined) req.body = JSON.stringify(options.body);
  if (options.signal) req.signal = options.signal;
  return req;
}

// The error of a non-2xx answer: the `error` field of its JSON body, else the status text.
async function failure(res: Response): Promise<ApiError> {
  const fallback = res.statusText || `HTTP ${res.status}`;
  let message = fallback;
  try {
    const body: unknown = JSON.parse(await res.text());
    if (body && typeof body === 'object' && 'error' in body) {
      const error = (body as { error: unknown }).error;
      if (typeof error === 'string' && error !== '') message = error;
    }
  } catch {
    // not JSON: keep the status text
  }
  return new ApiError(message, res.status);
}

export async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
  return (await requestVersioned<T>(path, options)).data;
}

export async function requestVersioned<T>(path: string, options: RequestOptions = {}): Promise<Versioned<T>> {
  const res = await fetch(apiURL(path), init(options));
  if (!res.ok) throw await failure(res);
  const text = await res.text();
  return { data: (text.trim() === '' ? undefined : JSON.parse(text)) as T, version: res.headers.get('ETag') };
}

// A POST whose answer is an event stream (`data:` lines), read to its end or its `done` event.
export async function requestStream(
  path: string,
  body: unknown,
  handlers: StreamHandlers = {},
  signal?: AbortSignal,
): Promise<StreamResult> {
  const res = await fetch(apiURL(path), init(signal ? { body, signal } : { body }));
  if (!res.ok) throw await failure(res);
  if (!res.body) return { text: '', done: false };
  return readEventStream(res.body, handlers);
}

// A POST whose answer is a stream of events other than the assistants' (see readDataEvents):
// true when onEvent took the last one.
export async function requestEvents(
  path: string,
  body: unknown,
  onEvent: (event: Record<string, unknown>) => boolean | void,
  signal?: AbortSignal,
): Promise<boolean> {
  const res = await fetch(apiURL(path), init(signal ? { body, signal } : { body }));
  if (!res.ok) throw await failure(res);
  if (!res.body) return false;
  return readDataEvents(res.body, onEvent);
}

// A GET whose answer is kept as it came (an export to download), with the failure of any
// other call.
export async function requestBlob(path: string, signal?: AbortSignal): Promise<Blob> {
  const res = await fetch(apiURL(path), signal ? { method: 'GET', signal } : { method: 'GET' });
  if (!res.ok) throw await failure(res);
  return res.blob();
}
