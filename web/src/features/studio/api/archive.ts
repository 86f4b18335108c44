// The archive as the Studio reads it: the list (without the messages) and the searches.

import { keepPreviousData, queryOptions, type QueryClient } from '@tanstack/react-query';
import { chatHistory, type ChatHistory } from '../../../lib/api/chat';
import { listArchive, searchArchive } from '../../../lib/api/conversations';
import { historyQuery } from './history';

const ARCHIVE_KEY = ['conversations'] as const;

// Read each time the drawer opens: another tab may have changed it.
export const archiveQuery = queryOptions({
  queryKey: [...ARCHIVE_KEY, 'list'],
  queryFn: ({ signal }) => listArchive(signal),
  select: (a) => a.conversations ?? [],
  refetchOnMount: 'always',
});

export const archiveSearchQuery = (q: string) =>
  queryOptions({
    queryKey: [...ARCHIVE_KEY, 'search', q],
    queryFn: ({ signal }) => searchArchive(q, signal),
    enabled: q !== '',
    // The previous hits stay while the next ones load, instead of a blank between keys.
    placeholderData: keepPreviousData,
    gcTime: 30_000,
  });

// After a change of the archive: the list and the searches are read again.
export const refreshArchive = (client: QueryClient) => client.invalidateQueries({ queryKey: ARCHIVE_KEY });

// The current conversation as the server has it now, for a feed that must start again from
// it; the context gauge reads the same answer. Read apart from the query: a reading already
// on its way (the gauge's, after a turn) may have left before the change.
export async function freshHistory(client: QueryClient): Promise<ChatHistory> {
  const history = await chatHistory();
  client.setQueryData(historyQuery.queryKey, history);
  return history;
}
