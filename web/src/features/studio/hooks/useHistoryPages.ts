// The pages of the stored conversation older than the one the Studio opened with. They sit
// before the screen's own items for as long as those still start with that first page (a
// /clear or a new conversation replaces it, and the older pages go with it).

import { useCallback, useRef, useState } from 'react';
import type { FeedMessage } from '../../../lib/api/chat';
import type { FeedItem } from '../../../lib/conversation/feed';
import { FIRST_PAGE, olderPage } from '../api/pages';
import { firstRole, idsOf, olderItems } from '../utils/pages';

export interface FirstPage {
  messages?: unknown;
  has_more?: unknown;
}

interface Older {
  items: FeedItem[];
  // The oldest message read so far, where the next page ends.
  oldest: string;
  oldestRole: FeedMessage['role'] | undefined;
  more: boolean;
}

interface Base {
  firstKey: string | undefined;
  ids: Map<string, string>;
}

const messagesOf = (v: unknown): FeedMessage[] =>
  Array.isArray(v) ? v.filter((m): m is FeedMessage => typeof m === 'object' && m !== null) : [];

export function useHistoryPages(items: readonly FeedItem[], first: FirstPage | undefined, ready: boolean) {
  const base = useRef<Base | null>(null);
  const [older, setOlder] = useState<Older | null>(null);
  const loading = useRef<Promise<void> | null>(null);

  // Taken once, from the reading the items were made from.
  if (base.current === null && ready) {
    const messages = messagesOf(first?.messages);
    base.current = { firstKey: items[0]?.key, ids: idsOf(messages, items) };
    const oldest = messages[0];
    if (first?.has_more === true && oldest && typeof oldest.id === 'string') {
      setOlder({ items: [], oldest: oldest.id, oldestRole: firstRole(messages), more: true });
    }
  }

  const attached = base.current !== null && base.current.firstKey !== undefined && items[0]?.key === base.current.firstKey;
  const shown = attached ? older : null;
  const olderRef = useRef(shown);
  olderRef.current = shown;

  // Reads the page before the oldest message read; one read at a time.
  const loadOlder = useCallback((limit = FIRST_PAGE): Promise<void> => {
    const cur = olderRef.current;
    if (!cur || !cur.more) return Promise.resolve();
    if (loading.current) return loading.current;
    const run = olderPage(cur.oldest, limit)
      .then((page) => {
        const messages = messagesOf(page.messages);
        const { items: added, ids } = olderItems(messages, cur.oldestRole);
        for (const [k, id] of ids) base.current?.ids.set(k, id);
        const head = messages[0];
        setOlder((o) =>
          o && o.oldest === cur.oldest
            ? {
                items: [...added, ...o.items],
                oldest: head?.id ?? o.oldest,
                oldestRole: firstRole(messages) ?? o.oldestRole,
                more: page.has_more === true && head !== undefined,
              }
            : o,
        );
      })
      .finally(() => {
        loading.current = null;
      });
    loading.current = run;
    return run;
  }, []);

  const keyOf = useCallback((id: string, rows: readonly FeedItem[]) => {
    const ids = base.current?.ids;
    if (!ids) return undefined;
    return rows.find((r) => ids.get(r.key) === id)?.key;
  }, []);

  return {
    older: shown?.items ?? [],
    more: shown?.more === true,
    loadOlder,
    keyOf,
    // Whether more older pages may still hold a message.
    canLoad: () => olderRef.current?.more === true,
  };
}
