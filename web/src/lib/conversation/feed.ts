// The items of an assistant's feed, and the feed built from a stored history.

import { imageURL } from '../api/images';
import type { ChunkView } from './chunks';

export interface FeedImage {
  src: string;
  name: string;
}

export type FeedItem =
  | { kind: 'user'; key: string; text: string; images: FeedImage[] }
  // content: the text, or the JSON form of an answer that called tools (segments.ts); view:
  // its segments when they are already known (a turn just streamed).
  | { kind: 'assistant'; key: string; content: string; view?: ChunkView; thinking?: string }
  | { kind: 'notice'; key: string; tone: 'info' | 'warn' | 'error'; text: string };

let counter = 0;
export function feedKey(): string {
  counter += 1;
  return `f${counter}`;
}

// Stored messages as feed items; entries that are not messages are skipped, "system" too.
export function feedFromHistory(messages: unknown): FeedItem[] {
  if (!Array.isArray(messages)) return [];
  const items: FeedItem[] = [];
  for (const m of messages) {
    if (typeof m !== 'object' || m === null) continue;
    const { role, content, images } = m as { role?: unknown; content?: unknown; images?: unknown };
    const text = typeof content === 'string' ? content : '';
    if (role === 'user') {
      const names = Array.isArray(images) ? images.filter((n): n is string => typeof n === 'string' && n !== '') : [];
      items.push({ kind: 'user', key: feedKey(), text, images: names.map((n) => ({ src: imageURL(n), name: n })) });
    } else if (role === 'assistant') {
      items.push({ kind: 'assistant', key: feedKey(), content: text });
    }
  }
  return items;
}

// What a finished turn adds to the feed: its answer (under the key it was streamed under) and a
// notice when it did not end normally.
export function outcomeItems(
  o: { key: string; message: string; view: ChunkView; thinking?: string; status: string; error?: string },
  t: (key: 'studio.cancelled' | 'studio.cut' | 'studio.failed', vars?: Record<string, string>) => string,
): FeedItem[] {
  const items: FeedItem[] = [];
  if (o.message !== '' || o.status === 'done' || o.thinking) {
    items.push({ kind: 'assistant', key: o.key, content: o.message, view: o.view, ...(o.thinking ? { thinking: o.thinking } : {}) });
  }
  if (o.status === 'cancelled') items.push({ kind: 'notice', key: feedKey(), tone: 'warn', text: t('studio.cancelled') });
  if (o.status === 'cut') items.push({ kind: 'notice', key: feedKey(), tone: 'warn', text: t('studio.cut') });
  if (o.status === 'failed') items.push({ kind: 'notice', key: feedKey(), tone: 'error', text: t('studio.failed', { error: o.error ?? '' }) });
  return items;
}
