// The workflows as the server keeps them: the list, and one workflow by id.

import { queryOptions, type QueryClient } from '@tanstack/react-query';
import { getWorkflow, listWorkflows, type Workflow } from '../../../lib/api/workflows';
import { newestFirst } from '../utils/steps';

export const workflowsQuery = queryOptions({
  queryKey: ['workflows'],
  queryFn: ({ signal }) => listWorkflows(signal),
  select: ({ workflows }) => newestFirst(workflows ?? []),
});

export const workflowQuery = (id: string) =>
  queryOptions({
    queryKey: ['workflows', id],
    queryFn: ({ signal }) => getWorkflow(id, signal),
  });

// A workflow as the server just answered it: shown at once, and the list read again (a read
// under way is let finish rather than cut).
export function storeWorkflow(client: QueryClient, wf: Workflow): void {
  client.setQueryData(workflowQuery(wf.id).queryKey, wf);
  void client.invalidateQueries({ queryKey: workflowsQuery.queryKey, exact: true }, { cancelRefetch: false });
}

export function forgetWorkflow(client: QueryClient, id: string): void {
  client.removeQueries({ queryKey: workflowQuery(id).queryKey });
  void client.invalidateQueries({ queryKey: workflowsQuery.queryKey, exact: true }, { cancelRefetch: false });
}
