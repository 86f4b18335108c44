// The archive of saved conversations beside the Studio's current one: /api/conversations,
// its search, export, delete, new and open (conversation_handlers.cpp).

import { request, requestBlob } from './client';

// An entry of the archive as the list without messages gives it.
export interface ArchivedConversation {
  id: string;
  title: string;
  summary?: string;
  created_at: string; // RFC 3339; "0001-01-01T00:00:00Z" when never set
  updated_at: string;
  message_count: number;
}

export interface ArchiveList {
  conversations: ArchivedConversation[] | null;
  tokens: number;
  summary: string;
}

// A message that matched a search across the archive and the current conversation.
export interface ArchiveHit {
  conversation_id: string; // empty for the current conversation
  title: string;
  current: boolean;
  message_id: string;
  role: string;
  time: string;
  snippet: string;
}

export interface ArchiveSearch {
  query: string;
  results: ArchiveHit[] | null;
  count: number; // every matching message, also beyond the hits given
  truncated: boolean;
}

export type ExportFormat = 'md' | 'json';

// Archived the current conversation and emptied it ("empty": it had no message, nothing changed).
export type NewConversation = { status: 'archived'; id: string; title: string } | { status: 'empty' };

// `archived` names the entry the previous current conversation became (empty when it had none).
export interface OpenedConversation {
  status: 'opened';
  id: string;
  archived: string;
}

const item = (id: string) => `/conversations/${encodeURIComponent(id)}`;

export const listArchive = (signal?: AbortSignal) =>
  request<ArchiveList>('/conversations?messages=false', { signal });

export const searchArchive = (q: string, signal?: AbortSignal) =>
  request<ArchiveSearch>(`/conversations/search?q=${encodeURIComponent(q)}&scope=all`, { signal });

// Never with an empty id: DELETE /api/conversations/ clears the current conversation.
export async function deleteArchived(id: string, signal?: AbortSignal): Promise<{ status: 'deleted' }> {
  if (id === '') throw new Error('conversation id is required');
  return request<{ status: 'deleted' }>(item(id), { method: 'DELETE', signal });
}

export const newConversation = (signal?: AbortSignal) =>
  request<NewConversation>('/conversations/new', { method: 'POST', signal });

export const openArchived = (id: string, signal?: AbortSignal) =>
  request<OpenedConversation>(`/conversations/open/${encodeURIComponent(id)}`, { method: 'POST', signal });

// An archived conversation (or, without id, the current one) in a form to download.
export const exportConversation = (format: ExportFormat, id?: string, signal?: AbortSignal) =>
  requestBlob(`/conversations/export?format=${format}${id ? `&id=${encodeURIComponent(id)}` : ''}`, signal);
