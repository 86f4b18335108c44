// The Studio's feed, drawing only the messages near the view: each row is measured once drawn
// (and again whenever it resizes: Markdown, diagrams, formulas and images draw late), older
// pages are read as the user scrolls up with the view kept on what they were reading, and
// the view stays on the latest message while they have not scrolled up. The find bar sits
// over it and jumps to any stored message, reading the pages up to it.

import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Item } from '../../../components/Feed';
import type { LiveTurn } from '../../../hooks/useTurn';
import type { FeedItem } from '../../../lib/conversation/feed';
import { useUi } from '../../../lib/ui';
import { LARGEST_PAGE } from '../api/pages';
import { useHistoryPages, type FirstPage } from '../hooks/useHistoryPages';
import { FindBar } from './FindBar';
import '../../../components/Feed.css';
import './VirtualFeed.css';

interface VirtualFeedProps {
  items: FeedItem[];
  live: LiveTurn | null;
  collapseHistory: boolean;
  welcome?: ReactNode;
  announce?: string;
  // The reading of the history the items were made from, and whether it is in.
  first: FirstPage | undefined;
  ready: boolean;
  // The Studio is the screen shown: Ctrl+F opens the find bar.
  active: boolean;
}

// Closer than this to an edge counts as at it.
const EDGE_PX = 80;
// Rows drawn beyond each edge of the view.
const OVERSCAN = 6;
// Closer than this to the top, the next older page is read.
const READ_AHEAD_PX = 1200;
// The feed's gap between messages (--space-3).
const GAP = 12;

type Row = { item: FeedItem; live: boolean; collapse: boolean };

export function VirtualFeed({ items, live, collapseHistory, welcome, announce, first, ready, active }: VirtualFeedProps) {
  const { t } = useUi();
  const pages = useHistoryPages(items, first, ready);
  const scroller = useRef<HTMLDivElement>(null);
  const [away, setAway] = useState(false);
  const [found, setFound] = useState<string | null>(null);
  const [target, setTarget] = useState<{ id: string; onDone: (ok: boolean) => void } | null>(null);

  const rows = useMemo<Row[]>(() => {
    let lastAssistant = -1;
    for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === 'assistant') { lastAssistant = i; break; }
    const out: Row[] = pages.older.map((item) => ({ item, live: false, collapse: collapseHistory }));
    items.forEach((item, i) => out.push({ item, live: false, collapse: collapseHistory && (i !== lastAssistant || live !== null) }));
    if (live !== null) {
      out.push({
        item: { kind: 'assistant', key: live.key, content: '', view: live.view, ...(live.thinking !== undefined ? { thinking: live.thinking } : {}) },
        live: true,
        collapse: false,
      });
    }
    return out;
  }, [pages.older, items, live, collapseHistory]);

  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 96,
    getItemKey: (i) => rows[i]!.item.key,
    overscan: OVERSCAN,
    gap: GAP,
    // Rows added before the view (an older page) leave it where it is; rows added after it
    // while it is at the end (a message, a streamed answer) keep it at the end.
    anchorTo: 'end',
    followOnAppend: true,
    scrollEndThreshold: EDGE_PX,
    initialOffset: () => Number.MAX_SAFE_INTEGER,
  });
  const shown = v.getVirtualItems();
  const total = v.getTotalSize();
  const before = shown[0]?.start ?? 0;
  const afterShown = Math.max(0, total - (shown.at(-1)?.end ?? 0));

  // The drawn messages are the content's children, in order (each Item draws one element):
  // each is told its row and measured, and the one a jump went to is marked.
  const content = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = content.current;
    if (!box || rows.length === 0) return;
    const els = box.children;
    shown.forEach((r, j) => {
      const el = els[j];
      if (!el) return;
      el.setAttribute('data-index', String(r.index));
      if (r.key === found) el.setAttribute('data-found', 'true');
      else el.removeAttribute('data-found');
      v.measureElement(el);
    });
  });

  // The next older page when the user scrolls near the top, or at once when what is read does
  // not fill the view (nothing to scroll then).
  const nearTop = (el: HTMLElement) => el.scrollTop < READ_AHEAD_PX || el.scrollHeight <= el.clientHeight;
  useEffect(() => {
    const el = scroller.current;
    if (el && pages.more && target === null && el.scrollHeight <= el.clientHeight) void pages.loadOlder().catch(() => {});
  }, [pages.more, pages.older, target]);

  // A jump: the row of the message once its page is read, reading older pages up to it.
  useEffect(() => {
    if (target === null) return;
    const key = pages.keyOf(target.id, rows.map((r) => r.item));
    if (key !== undefined) {
      const index = rows.findIndex((r) => r.item.key === key);
      setFound(key);
      v.scrollToIndex(index, { align: 'center' });
      target.onDone(true);
      setTarget(null);
      return;
    }
    if (!pages.canLoad()) {
      target.onDone(false);
      setTarget(null);
      return;
    }
    pages.loadOlder(LARGEST_PAGE).catch(() => {
      target.onDone(false);
      setTarget(null);
    });
  }, [target, rows]);

  const toBottom = () => {
    if (rows.length > 0) v.scrollToIndex(rows.length - 1, { align: 'end' });
  };

  // Content that grows after it was drawn keeps the view at the end while the user has not
  // scrolled away from it; the virtualizer follows measured rows, this covers the rest.
  const atEnd = useRef(true);
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (atEnd.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el.firstElementChild ?? el);
    return () => observer.disconnect();
  }, []);

  return (
    <div className="feed-frame vfeed-frame">
      <FindBar active={active} onJump={(id) => new Promise<boolean>((resolve) => setTarget({ id, onDone: resolve }))} />
      <div
        className="feed"
        ref={scroller}
        role="log"
        aria-label={t('feed.label')}
        aria-live="off"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < EDGE_PX;
          setAway(!atEnd.current);
          if (pages.more && target === null && nearTop(el)) void pages.loadOlder().catch(() => {});
        }}
      >
        <div
          className="feed-content vfeed-content"
          ref={content}
          style={rows.length === 0 ? undefined : { paddingTop: before, paddingBottom: afterShown }}
        >
          {rows.length === 0
            ? welcome
            : shown.map((r) => {
                const row = rows[r.index]!;
                return <Item key={r.key} item={row.item} collapseTools={row.collapse} live={row.live} />;
              })}
        </div>
      </div>
      {away && (
        <button
          type="button"
          className="btn btn-small feed-jump"
          onClick={() => {
            atEnd.current = true;
            setAway(false);
            setFound(null);
            toBottom();
          }}
        >
          ↓ {t('feed.jumpLatest')}
        </button>
      )}
      <p className="sr-only" aria-live="polite" aria-atomic="true">
        {announce}
      </p>
    </div>
  );
}
