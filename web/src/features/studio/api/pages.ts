// Older pages of the Studio's conversation and the find in it.

import { request } from '../../../lib/api/client';
import type { FeedMessage } from '../../../lib/api/chat';

// The newest page read when the Studio opens; older ones come as the user scrolls up.
export const FIRST_PAGE = 100;
// The server's largest page: used when a jump has to reach far back.
export const LARGEST_PAGE = 500;

export interface HistoryPage {
  messages: FeedMessage[];
  has_more?: boolean;
}

export const olderPage = (before: string, limit: number, signal?: AbortSignal) =>
  request<HistoryPage>(`/chat/history?limit=${limit}&before=${encodeURIComponent(before)}`, { signal });

export interface FindResult {
  id: string;
  role: string;
  time: string;
  snippet: string;
}

export interface FindAnswer {
  count: number;
  query: string;
  results: FindResult[];
  truncated: boolean;
}

export const findInChat = (q: string, signal?: AbortSignal) =>
  request<FindAnswer>(`/chat/find?q=${encodeURIComponent(q)}`, { signal });
