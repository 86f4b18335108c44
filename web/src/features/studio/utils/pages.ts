// The feed items of a page of stored messages, each tied to the id of its message so that a
// find result can be located in the feed.

import type { FeedMessage } from '../../../lib/api/chat';
import { feedFromHistory, type FeedItem } from '../../../lib/conversation/feed';

const shown = (m: FeedMessage) => m.role === 'user' || m.role === 'assistant';

// The ids of the items made from messages, by item key. feedFromHistory makes one user or
// assistant item per shown message, in order, and adds only notices between them.
export function idsOf(messages: readonly FeedMessage[], items: readonly FeedItem[]): Map<string, string> {
  const ids = new Map<string, string>();
  const from = messages.filter(shown);
  let j = 0;
  for (const item of items) {
    if (item.kind !== 'user' && item.kind !== 'assistant') continue;
    const m = from[j++];
    if (!m) break;
    if (typeof m.id === 'string' && m.id !== '') ids.set(item.key, m.id);
  }
  return ids;
}

// An older page placed before `next`, the first shown message after it (undefined when none
// is known). The page's last user message is unanswered only when the next one is a user's too.
export function olderItems(messages: readonly FeedMessage[], next: FeedMessage['role'] | undefined) {
  const items = feedFromHistory(messages);
  const last = items.at(-1);
  if (last?.kind === 'unanswered' && next !== 'user') items.pop();
  return { items, ids: idsOf(messages, items) };
}

// The role of the first shown message of a page.
export const firstRole = (messages: readonly FeedMessage[]) => messages.find(shown)?.role;
