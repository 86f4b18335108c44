// The MCP servers of the assistants' own client: their entries in config.yaml's
// mcp_servers, their sessions and tools (mcp_handlers.cpp).

import { request } from './client';

export interface McpChatTool {
  name: string; // as the model sees it: mcp__<server>__<tool>
  tool: string;
  description: string;
  note?: string;
}

export interface McpLeftOut {
  tool: string;
  reason: string;
}

export type McpStatus = 'stopped' | 'starting' | 'running' | 'failed';

export interface McpChatServer {
  name: string;
  command: string;
  args: string[] | null;
  env?: Record<string, string>;
  secret_env?: Record<string, string>; // values masked
  enabled: boolean;
  start_at_launch?: boolean;
  idle_minutes?: number;
  call_timeout_seconds?: number;
  status: McpStatus;
  error?: string;
  stderr?: string;
  tools: McpChatTool[] | null;
  left_out: McpLeftOut[] | null;
  running_calls: number;
  starts: number;
}

export interface McpServerInput {
  name: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  secret_env?: Record<string, string>;
  enabled: boolean;
}

export const getMcpChat = (signal?: AbortSignal) =>
  request<{ servers: McpChatServer[]; running_calls: number }>('/mcp/chat', { signal });

export const saveMcpServer = (server: McpServerInput) =>
  request<{ status: string }>('/mcp/chat/servers', { method: 'POST', body: server });

export const enableMcpServer = (name: string, enabled: boolean) =>
  request<{ status: string }>('/mcp/chat/enable', { method: 'POST', body: { name, enabled } });

export const removeMcpServer = (name: string) =>
  request<{ status: string }>('/mcp/chat/remove', { method: 'POST', body: { name } });

export const restartMcpServer = (name: string) =>
  request<McpChatServer>('/mcp/chat/restart', { method: 'POST', body: { name } });

// The catalogue's servers (built-in and registry), to pick one from.
export interface McpCatalogueServer {
  name: string;
  command: string;
  args: string[] | null;
  description?: string;
}

export const getMcpCatalogue = (signal?: AbortSignal) =>
  request<{ servers: McpCatalogueServer[] | null }>('/mcp', { signal });
