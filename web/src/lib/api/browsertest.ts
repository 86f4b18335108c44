// The browser-test bridge: the page snippet, the connected pages, their console and the
// screenshots the tool saved (browsertest_handlers.cpp). The page itself talks to
// /api/ws/browser-test, never the console.

import { queryOptions } from '@tanstack/react-query';
import { apiURL, request } from './client';

export interface Snippet {
  token: string;
  ws_url: string;
  // The script to run in the page under test; it embeds ws_url and the token.
  snippet: string;
  // Seconds the token stays valid without being used.
  expires_in: number;
}

export interface BrowserSession {
  id: string;
  url: string;
  title: string;
  connected_at: string;
}

export interface ConsoleEntry {
  level: string;
  message: string;
  time: string;
}

export interface SessionConsole {
  session_id: string;
  url: string;
  console: ConsoleEntry[];
}

// A file of ~/.orvex/screenshots.
export interface Screenshot {
  name: string;
  size: number;
  modified: string;
}

export const REFRESH_MS = 2000;

export const getSnippet = (signal?: AbortSignal) => request<Snippet>('/test/snippet', { signal });

export const listSessions = (signal?: AbortSignal) =>
  request<{ sessions: BrowserSession[] | null }>('/test/sessions', { signal }).then((a) => a.sessions ?? []);

// The console of one page; an empty id names the page connected last.
export const getConsole = (id: string, signal?: AbortSignal) =>
  request<SessionConsole>(`/test/console/${encodeURIComponent(id)}`, { signal });

// Each snippet request issues a new token, so the snippet is not polled like the rest; it is
// fetched again before its token, never used, would expire (pages keep the token they have).
export const SNIPPET_RENEW_MS = 50 * 60 * 1000;

export const snippetQuery = queryOptions({
  queryKey: ['test', 'snippet'],
  queryFn: ({ signal }) => getSnippet(signal),
  staleTime: SNIPPET_RENEW_MS,
});

export const sessionsQuery = queryOptions({
  queryKey: ['test', 'sessions'],
  queryFn: ({ signal }) => listSessions(signal),
});

export const consoleQuery = (id: string) =>
  queryOptions({
    queryKey: ['test', 'console', id],
    queryFn: ({ signal }) => getConsole(id, signal),
  });

export const listScreenshots = (signal?: AbortSignal) =>
  request<{ screenshots: Screenshot[] | null }>('/test/screenshots', { signal }).then((a) => a.screenshots ?? []);

export const screenshotsQuery = queryOptions({
  queryKey: ['test', 'screenshots'],
  queryFn: ({ signal }) => listScreenshots(signal),
});

// The address of a screenshot; a file saved again under the same name gets a new address, so
// that its thumbnail is loaded again.
export function screenshotURL(shot: Screenshot): string {
  return `${apiURL(`/test/screenshots/${encodeURIComponent(shot.name)}`)}?v=${encodeURIComponent(shot.modified)}`;
}
