// What the Shell screen reads: the saved connections, the shell assistant's conversation and
// the stored system analysis.

import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { shellAnalysis, shellChatHistory } from '../../../lib/api/shell';
import { terminalSessions } from '../../../lib/api/terminal';

export const sessionsQuery = queryOptions({
  queryKey: ['terminal', 'sessions'],
  queryFn: ({ signal }) => terminalSessions(signal),
  select: (s) => ({ ssh: Array.isArray(s?.ssh) ? s.ssh : [], system: Array.isArray(s?.system) ? s.system : [] }),
});

// As the Studio's: read when the panel opens and after each change of its own.
export const shellHistoryQuery = queryOptions({
  queryKey: ['shell', 'history'],
  queryFn: ({ signal }) => shellChatHistory(signal),
  staleTime: Infinity,
});

export const analysisQuery = queryOptions({
  queryKey: ['shell', 'analysis'],
  queryFn: ({ signal }) => shellAnalysis(signal),
  staleTime: Infinity,
});

export const refreshSessions = (client: QueryClient) => client.invalidateQueries({ queryKey: sessionsQuery.queryKey });

export const refreshShellHistory = (client: QueryClient) => client.invalidateQueries({ queryKey: shellHistoryQuery.queryKey });
