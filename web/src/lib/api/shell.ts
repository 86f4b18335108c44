// The shell assistant: /api/shell/chat (streamed or plain), its history and clear, and the
// system analysis (shell_handlers.cpp).

import { request, requestStream, type StatusOk } from './client';
import type { StreamHandlers, StreamResult } from './stream';

// The server accepts context, cwd and platform and does not use them yet.
export interface ShellChatRequest {
  message: string;
  context?: string;
  cwd?: string;
  platform?: string;
}

export interface ShellMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  time: string; // RFC 3339, local time, to the second
}

export interface ShellChatAnswer {
  content: string;
  tokens: number;
}

export interface ShellHistory {
  // New messages are refused ("context limit reached, use /clear") from max_tokens on.
  at_limit: boolean;
  max_tokens: number;
  messages: ShellMessage[];
  tokens: number;
  // Turns in progress, when there are.
  running?: number;
}

export const sendShellChat = (req: ShellChatRequest, signal?: AbortSignal) =>
  request<ShellChatAnswer>('/shell/chat', { body: { ...req, stream: false }, signal });

// The result's tokens is the conversation's size after the answer.
export const streamShellChat = (
  req: ShellChatRequest,
  handlers?: StreamHandlers,
  signal?: AbortSignal,
): Promise<StreamResult> => requestStream('/shell/chat', { ...req, stream: true }, handlers, signal);

// Stops every turn of the shell assistant in progress.
export const stopShellChat = (signal?: AbortSignal) =>
  request<{ status: 'ok'; stopped: number }>('/shell/chat/stop', { method: 'POST', signal });

export const shellChatHistory = (signal?: AbortSignal) =>
  request<ShellHistory>('/shell/chat/history', { signal });

export const clearShellChat = (signal?: AbortSignal) =>
  request<StatusOk & { tokens: 0 }>('/shell/chat/clear', { method: 'POST', signal });

// Asks the model for a new analysis of the host and keeps it.
export const analyzeShell = (signal?: AbortSignal) =>
  request<StatusOk & { analysis: string }>('/shell/analyze', { method: 'POST', signal });

// The kept analysis; null before the first one.
export const shellAnalysis = (signal?: AbortSignal) =>
  request<{ analysis: string | null }>('/shell/analysis', { signal });
