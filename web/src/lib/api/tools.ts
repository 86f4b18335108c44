// Direct tool calls from the console: /api/tool/call and /api/tools/list (tool_handlers.cpp).

import { request, type JsonObject } from './client';

export interface ToolResponse {
  content: string;
  is_error: boolean;
  meta?: Record<string, string>;
}

// success is true whenever the tool ran; a failed call is result.is_error.
export interface ToolCallAnswer {
  success: boolean;
  tool: string;
  result?: ToolResponse;
  error?: string;
}

export interface ToolInfo {
  name: string;
  description: string;
  // The arguments' JSON schema.
  parameters: JsonObject;
}

export interface ToolList {
  count: number;
  tools: ToolInfo[];
}

export const callTool = (tool: string, args: JsonObject = {}, signal?: AbortSignal) =>
  request<ToolCallAnswer>('/tool/call', { body: { tool, args }, signal });

export const listTools = (signal?: AbortSignal) => request<ToolList>('/tools/list', { signal });
