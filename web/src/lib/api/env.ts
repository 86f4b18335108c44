// The developer environment: editors found on the host, the update check and run
// (env_handlers.cpp).

import { request } from './client';

// One tool or editor as the scan saw it.
export interface ToolStatus {
  name: string;
  installed: boolean;
  version: string;
  path: string;
  latest: string;
  needs_update: boolean;
  category: string;
}

export interface UpdateInfo {
  tool: string;
  current: string;
  latest: string;
  needsUpdate: boolean;
  error?: string;
}

// `editors` is null when none is found.
export const getEditors = (signal?: AbortSignal) =>
  request<{ editors: ToolStatus[] | null }>('/editors', { signal });

export const getUpdates = (signal?: AbortSignal) => request<{ updates: UpdateInfo[] | null }>('/updates', { signal });

// One tool: answers its name whatever happened; no name: every tool that needs it, answering
// how many were attempted.
export type UpdateRun = { status: 'ok'; tool: string } | { status: 'ok'; updated: number };

export const runUpdate = (tool: string, signal?: AbortSignal) =>
  request<UpdateRun>('/update/run', { method: 'POST', body: { tool }, signal });
