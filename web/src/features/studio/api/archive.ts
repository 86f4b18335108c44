// The archive as the Studio reads it: the list (without the messages) and the searches.

import { keepPreviousData, queryOptions, type QueryClient } from '@tanstack/react-query';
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

// After a change of the archive or of the current conversation: the list, the searches and
// the history are read again.
export async function refreshArchive(client: QueryClient): Promise<void> {
  await Promise.all([
    client.invalidateQueries({ queryKey: ARCHIVE_KEY }),
    client.invalidateQueries({ queryKey: historyQuery.queryKey }),
  ]);
}

// The current conversation as the server has it now, for a feed that must start again from it.
export const freshHistory = (client: QueryClient) => client.fetchQuery({ ...historyQuery, staleTime: 0 });
