// The main assistant: /api/chat (streamed or plain), its history, clear and summarize
// (chat_handlers.cpp).

import { request, requestStream, type StatusOk } from './client';
import type { StreamHandlers, StreamResult } from './stream';

// At most 3 per message.
export interface ImageAttachment {
  data: string; // data:<type>;base64,<payload>
  filename: string;
  mime_type: string;
}

export interface ChatRequest {
  message: string;
  images?: ImageAttachment[];
  // Asks another provider for a short analysis of the question first.
  advanced_reflection?: boolean;
}

export interface FeedMessage {
  id: string;
  // Readers skip "system" entries.
  role: 'user' | 'assistant' | 'system';
  content: string;
  time: string; // RFC 3339, local time
  images?: string[]; // names for imageURL
  // Covered by the summary; no longer sent to the model.
  summarized?: true;
  // The attached images that the model could not be shown, and why.
  image_errors?: { filename: string; error: string }[];
  // Of an assistant answer: the tokens the provider counted for it, when it said.
  prompt_tokens?: number;
  completion_tokens?: number;
}

export interface ChatHistory {
  max_tokens: number;
  messages: FeedMessage[];
  // The conversation is summarized beyond this many tokens.
  summarize_at: number;
  summary: string;
  tokens: number;
  // Turns in progress, when there are: the last message may still get its answer.
  running?: number;
}

export interface ChatSummary extends StatusOk {
  summary: string;
  tokens: number;
}

export const sendChat = (req: ChatRequest, signal?: AbortSignal) =>
  request<{ content: string }>('/chat', { body: { ...req, stream: false }, signal });

export const streamChat = (
  req: ChatRequest,
  handlers?: StreamHandlers,
  signal?: AbortSignal,
): Promise<StreamResult> => requestStream('/chat', { ...req, stream: true }, handlers, signal);

// The key of the history's query, for whoever changes the conversation.
export const CHAT_HISTORY_KEY = ['chat', 'history'] as const;

export const chatHistory = (signal?: AbortSignal) => request<ChatHistory>('/chat/history', { signal });

// Stops every turn in progress; the stream of each then ends with `stopped`.
export const stopChat = (signal?: AbortSignal) =>
  request<{ status: 'ok'; stopped: number }>('/chat/stop', { method: 'POST', signal });

export const clearChat = (signal?: AbortSignal) =>
  request<StatusOk>('/chat/clear', { method: 'POST', signal });

export const summarizeChat = (signal?: AbortSignal) =>
  request<ChatSummary>('/chat/summarize', { method: 'POST', signal });
