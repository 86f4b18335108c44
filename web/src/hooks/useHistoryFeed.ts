import type { UseQueryResult } from '@tanstack/react-query';
import { useState } from 'react';
import { feedFromHistory, feedKey, type FeedItem } from '../lib/conversation/feed';
import { useUi } from '../lib/ui';

// An assistant's feed: it starts from the first reading of the stored conversation (or a notice
// saying why there is none) and is the screen's own from then on; later readings of the history
// only serve the context gauge.
export function useHistoryFeed(history: UseQueryResult<{ messages?: unknown; running?: unknown } | undefined>, failed: (error: string) => string) {
  const { fail } = useUi();
  const [items, setItems] = useState<FeedItem[]>([]);
  const [ready, setReady] = useState(false);
  if (!ready && history.isSuccess) {
    setReady(true);
    const running = history.data?.running;
    setItems(feedFromHistory(history.data?.messages, typeof running === 'number' ? running : 0));
  } else if (!ready && history.isError) {
    setReady(true);
    setItems([{ kind: 'notice', key: feedKey(), tone: 'error', text: failed(fail(history.error)) }]);
  }
  return { items, setItems, ready };
}
