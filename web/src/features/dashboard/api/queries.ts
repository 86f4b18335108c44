// The Dashboard's six loads. Each is read again only by the Dashboard's own refresh (its timer
// and Ctrl+R), never by the cache's rules on its own.

import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { getDashboardStatus, getRecentCommands, getRunningProcesses, getSystemMetrics } from '../../../lib/api/dashboard';
import { providersConsumption, providersQuota } from '../../../lib/api/usage';

const manual = { staleTime: Infinity, refetchOnReconnect: false } as const;

export const quotaQuery = queryOptions({
  queryKey: ['providers', 'quota'],
  queryFn: ({ signal }) => providersQuota(signal),
  ...manual,
});

export const consumptionQuery = queryOptions({
  queryKey: ['providers', 'consumption'],
  queryFn: ({ signal }) => providersConsumption(signal),
  ...manual,
});

export const commandsQuery = queryOptions({
  queryKey: ['dashboard', 'commands'],
  queryFn: ({ signal }) => getRecentCommands(signal),
  ...manual,
});

export const processesQuery = queryOptions({
  queryKey: ['dashboard', 'processes'],
  queryFn: ({ signal }) => getRunningProcesses(signal),
  ...manual,
});

export const metricsQuery = queryOptions({
  queryKey: ['dashboard', 'metrics'],
  queryFn: ({ signal }) => getSystemMetrics(signal),
  ...manual,
});

export const statusQuery = queryOptions({
  queryKey: ['dashboard', 'status'],
  queryFn: ({ signal }) => getDashboardStatus(signal),
  ...manual,
});

const ALL = [quotaQuery, consumptionQuery, commandsQuery, processesQuery, metricsQuery, statusQuery];

// Every load again, in parallel. A load still under way (a provider slow to give its quota) is
// let finish rather than cut and started over.
export function refreshDashboard(client: QueryClient): Promise<unknown> {
  return Promise.all(ALL.map((q) => client.refetchQueries({ queryKey: q.queryKey, exact: true }, { cancelRefetch: false })));
}
