// The Dashboard's six loads. Each is read again only by the Dashboard's own refresh (its timer
// and Ctrl+R), never by the cache's rules on its own. None is given the query's AbortSignal:
// the answers are small, and one cut short (the Dashboard's first loads as the first-visit
// sequence hands over to the screens) would only show as a failed request.

import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { getDashboardStatus, getRecentCommands, getRunningProcesses, getSystemMetrics } from '../../../lib/api/dashboard';
import { providersConsumption, providersQuota } from '../../../lib/api/usage';

const manual = { staleTime: Infinity, refetchOnReconnect: false } as const;

export const quotaQuery = queryOptions({
  queryKey: ['providers', 'quota'],
  queryFn: () => providersQuota(),
  ...manual,
});

export const consumptionQuery = queryOptions({
  queryKey: ['providers', 'consumption'],
  queryFn: () => providersConsumption(),
  ...manual,
});

export const commandsQuery = queryOptions({
  queryKey: ['dashboard', 'commands'],
  queryFn: () => getRecentCommands(),
  ...manual,
});

export const processesQuery = queryOptions({
  queryKey: ['dashboard', 'processes'],
  queryFn: () => getRunningProcesses(),
  ...manual,
});

export const metricsQuery = queryOptions({
  queryKey: ['dashboard', 'metrics'],
  queryFn: () => getSystemMetrics(),
  ...manual,
});

export const statusQuery = queryOptions({
  queryKey: ['dashboard', 'status'],
  queryFn: () => getDashboardStatus(),
  ...manual,
});

const ALL = [quotaQuery, consumptionQuery, commandsQuery, processesQuery, metricsQuery, statusQuery];

// Every load again, in parallel. A load still under way (a provider slow to give its quota) is
// let finish rather than cut and started over.
export function refreshDashboard(client: QueryClient): Promise<unknown> {
  return Promise.all(ALL.map((q) => client.refetchQueries({ queryKey: q.queryKey, exact: true }, { cancelRefetch: false })));
}
