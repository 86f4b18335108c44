// The Studio's conversation as the server keeps it, and the provider commands of its slash
// commands.

import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { CHAT_HISTORY_KEY, type ChatHistory } from '../../../lib/api/chat';
import { request } from '../../../lib/api/client';
import { providersQuery, saveProvider, type ProviderView } from '../../../lib/api/system';
import { FIRST_PAGE } from './pages';

// Read when the Studio opens and again, for the context gauge, after each turn or command
// that changes it: nothing else changes it, so it is never stale by itself. Only the newest
// page: the feed reads older ones as they are scrolled to.
export const historyQuery = queryOptions({
  queryKey: CHAT_HISTORY_KEY,
  queryFn: ({ signal }) => request<ChatHistory & { has_more?: boolean }>(`/chat/history?limit=${FIRST_PAGE}`, { signal }),
  staleTime: Infinity,
});

export const refreshHistory = (client: QueryClient) => client.invalidateQueries({ queryKey: historyQuery.queryKey });

export function prefetchStudio(client: QueryClient): void {
  void client.prefetchQuery(historyQuery);
}

// The providers as the server has them now (the Config screen shares the answer).
export async function currentProviders(client: QueryClient): Promise<ProviderView[]> {
  const { providers } = await client.fetchQuery(providersQuery);
  return providers ?? [];
}

// Makes `name` the active provider; every screen that shows the providers reads them again.
export async function activateProvider(client: QueryClient, name: string): Promise<void> {
  await saveProvider({ name, active: true });
  await client.invalidateQueries({ queryKey: providersQuery.queryKey });
}
