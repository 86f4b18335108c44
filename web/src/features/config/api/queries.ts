// What the Config panels read besides the configuration and the providers.

import { queryOptions } from '@tanstack/react-query';
import { request } from '../../../lib/api/client';
import { getUpdates } from '../../../lib/api/env';
import { getTerminalThemes } from '../../../lib/api/settings';
import { getSkills } from '../../../lib/api/skills';

export const terminalThemesQuery = queryOptions({
  queryKey: ['terminal', 'themes'],
  queryFn: ({ signal }) => getTerminalThemes(signal),
  select: ({ themes }) => (themes?.length ? [...themes].sort((a, b) => a.name.localeCompare(b.name)) : null),
});

export const skillsQuery = queryOptions({
  queryKey: ['skills'],
  queryFn: ({ signal }) => getSkills(signal),
  select: ({ skills }) => skills ?? [],
});

// Run only when asked (a scan, then a release lookup per tool), and forgotten with the panel.
export const updatesQuery = queryOptions({
  queryKey: ['updates'],
  queryFn: ({ signal }) => getUpdates(signal),
  select: ({ updates }) => updates ?? [],
  enabled: false,
  gcTime: 0,
});

// A request the server turned away (access_handlers.cpp): never its body, query or token.
export interface Refusal {
  time: string;
  peer: string;
  method: string;
  path: string;
  status: number;
  reason: string;
}

// A tool run by the assistant or an API client; the arguments come masked and cut.
export interface ToolRun {
  time: string;
  route: string; // "main chat", "shell chat", "/api/tool/call", "workflow"
  tool: string;
  call_id: string;
  args: string;
  duration_ms: number;
  outcome: 'ok' | 'error';
}

export const getRefusals = (signal?: AbortSignal) =>
  request<{ refusals: Refusal[] | null }>('/system/refusals', { signal });

export const getToolRuns = (signal?: AbortSignal) => request<{ runs: ToolRun[] | null }>('/system/audit', { signal });

// Read afresh each time the System panel opens: both logs grow while the console is used.
export const refusalsQuery = queryOptions({
  queryKey: ['system', 'refusals'],
  queryFn: ({ signal }) => getRefusals(signal),
  select: ({ refusals }) => refusals ?? [],
  refetchOnMount: 'always',
});

export const toolRunsQuery = queryOptions({
  queryKey: ['system', 'audit'],
  queryFn: ({ signal }) => getToolRuns(signal),
  select: ({ runs }) => runs ?? [],
  refetchOnMount: 'always',
});
