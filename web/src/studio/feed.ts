// The items of an assistant's feed, and the feed built from a stored history.

import { imageURL } from '../api/images';

export interface FeedImage {
  src: string;
  name: string;
}

export type FeedItem =
  | { kind: 'user'; key: string; text: string; images: FeedImage[] }
  // content: the text, or the JSON form of an answer that called tools (segments.ts).
  | { kind: 'assistant'; key: string; content: string }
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
