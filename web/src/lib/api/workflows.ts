// Workflows: /api/workflow and the routes under it (workflow_handlers.cpp).

import { request, requestEvents, type JsonObject } from './client';

export type StepStatus = 'pending' | 'running' | 'awaiting_approval' | 'done' | 'failed' | 'skipped';
export type WorkflowStatus = 'pending' | 'running' | 'done' | 'failed';
export type StepType = 'tool_call' | 'condition' | 'approval' | 'parallel';

// The server leaves out the empty optional fields.
export interface Step {
  id: string;
  name: string;
  type: StepType | string;
  tool?: string;
  args?: JsonObject;
  status: StepStatus | string;
  result?: string;
  error?: string;
  condition?: string;
  depends_on?: string[];
  approve_role?: string;
  started_at?: string;
  ended_at?: string;
}

export interface Workflow {
  id: string;
  name: string;
  description: string;
  type: string;
  steps: Step[];
  status: WorkflowStatus | string;
  created_at: string;
  updated_at: string;
}

export interface WorkflowList {
  count: number;
  workflows: Workflow[];
}

// A step as it is exported, imported and edited: what it does, without a run's state.
export interface ExportedStep {
  id: string;
  name: string;
  type: string;
  tool?: string;
  args?: JsonObject;
  condition?: string;
  depends_on?: string[];
  approve_role?: string;
}

export interface ExportedWorkflow {
  name: string;
  description: string;
  type: string;
  steps: ExportedStep[];
}

// The events of a streamed run: one per step change, then workflow_done with the final state.
export type StepEventName = 'started' | 'awaiting_approval' | 'done' | 'failed' | 'skipped';
export type RunEvent =
  | { event: StepEventName; step: Step }
  | { event: 'workflow_done'; status: string; workflow: Workflow | null };

const one = (id: string) => encodeURIComponent(id);

export const listWorkflows = (signal?: AbortSignal) => request<WorkflowList>('/workflow/list', { signal });

export const getWorkflow = (id: string, signal?: AbortSignal) => request<Workflow>(`/workflow/${one(id)}`, { signal });

// The model plans the steps; the workflow is stored, not run.
export const planWorkflow = (goal: string, signal?: AbortSignal) =>
  request<Workflow>('/workflow/plan', { body: { goal }, signal });

export const editSteps = (id: string, steps: ExportedStep[], signal?: AbortSignal) =>
  request<Workflow>(`/workflow/steps/${one(id)}`, { method: 'PUT', body: { steps }, signal });

export const approveStep = (id: string, stepId: string, signal?: AbortSignal) =>
  request<{ status: 'approved' }>(`/workflow/approve/${one(id)}`, { body: { step_id: stepId }, signal });

export const deleteWorkflow = (id: string, signal?: AbortSignal) =>
  request<{ status: 'deleted' }>(`/workflow/${one(id)}`, { method: 'DELETE', signal });

export const exportWorkflow = (id: string, signal?: AbortSignal) =>
  request<ExportedWorkflow>(`/workflow/export/${one(id)}`, { signal });

export const importWorkflow = (workflow: unknown, signal?: AbortSignal) =>
  request<Workflow>('/workflow/import', { body: workflow, signal });

// Runs the workflow from the top, or continues it (the steps done stay done), streamed: each
// event goes to onEvent as it comes. The run goes on on the server when the page leaves.
export function runWorkflow(
  id: string,
  mode: 'execute' | 'continue',
  onEvent: (event: RunEvent) => void,
  signal?: AbortSignal,
): Promise<boolean> {
  return requestEvents(
    `/workflow/${mode}/${one(id)}?stream=true`,
    {},
    (ev) => {
      onEvent(ev as unknown as RunEvent);
      return ev.event === 'workflow_done';
    },
    signal,
  );
}
