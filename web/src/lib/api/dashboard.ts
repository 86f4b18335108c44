// The Dashboard's routes (dashboard_handlers.cpp) and the catalogue probes it offers
// (/api/mcp/probe, /api/lsp/probe). Lists the server has nothing for come as null.

import { request } from './client';
import type { Skill } from './skills';

export interface MCPStatus {
  name: string;
  installed: boolean;
  running: boolean;
  healthy: boolean;
  version: string;
  error?: string;
}

export interface LSPServer {
  name: string;
  language: string;
  command: string;
  install_cmd: string;
  installed: boolean;
  version?: string;
  healthy?: boolean;
  description?: string;
  category?: string;
}

// What orvex itself costs now; cpu_percent is of one core, over the last interval.
export interface SelfCost {
  rss_mb: number;
  cpu_percent: number;
  threads: number;
  terminals: number;
  connections: number;
}

export interface DashboardStatus {
  lsp: { installed: number; servers: LSPServer[] | null; total: number };
  mcp: { healthy: number; servers: MCPStatus[] | null; total: number };
  orvex: SelfCost;
  // `issues`: "<skill>: missing <type> <name>", one per missing dependency.
  skills: { deployed: Skill[] | null; issues: string[] | null; total: number };
}

export interface RecentCommand {
  cmd: string;
  shell: 'bash' | 'zsh';
}

// CPU and memory percentages as `ps` printed them.
export interface RunningProcess {
  pid: number;
  name: string;
  command: string;
  cpu: string;
  mem: string;
}

// Rates are averages since the previous call of the route (the first one is 0); megabytes of
// 1,048,576 bytes, kilobytes of 1,024.
export interface SystemMetrics {
  cpu_percent: number;
  mem_percent: number;
  mem_used_mb: number;
  mem_total_mb: number;
  net_rx_kbs: number;
  net_tx_kbs: number;
}

export interface MCPProbeResult {
  name: string;
  ok: boolean;
  protocol_version: string;
  server_name: string;
  server_version: string;
  tools: { name: string; description: string }[] | null;
  schema_tokens: number;
  elapsed_ms: number;
  error: string;
}

export interface LSPProbeResult {
  name: string;
  ok: boolean;
  server_name: string;
  server_version: string;
  capabilities: string[] | null;
  elapsed_ms: number;
  error: string;
}

export const getDashboardStatus = (signal?: AbortSignal) => request<DashboardStatus>('/dashboard/status', { signal });

export const getRecentCommands = (signal?: AbortSignal) =>
  request<{ commands: RecentCommand[] | null }>('/recent-commands', { signal });

export const getRunningProcesses = (signal?: AbortSignal) =>
  request<{ processes: RunningProcess[] | null }>('/running-processes', { signal });

export const getSystemMetrics = (signal?: AbortSignal) => request<SystemMetrics>('/system/metrics', { signal });

// A probe starts the server, asks it what it offers and stops it: it may take seconds. A
// server that fails answers 200 with `ok` false and its `error`; an unknown name is an error.
export const probeMCP = (name: string, signal?: AbortSignal) =>
  request<MCPProbeResult>('/mcp/probe', { body: { name }, signal });

export const probeLSP = (name: string, signal?: AbortSignal) =>
  request<LSPProbeResult>('/lsp/probe', { body: { name }, signal });
