// The messages of an assistant conversation: the user's, the assistant's (text and tool
// blocks) and the console's own notices. The view stays on the latest message while the user
// has not scrolled up, also when a block grows after it was drawn (diagrams, formulas and
// images render late); once they have, a button brings them back down.

import { memo, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { chunkAll, type ChunkView } from '../lib/conversation/chunks';
import type { FeedItem } from '../lib/conversation/feed';
import { imageURL } from '../lib/api/images';
import { parseAnswer, type Segment, type ToolSegment } from '../lib/conversation/segments';
import type { LiveTurn } from '../hooks/useTurn';
import { useUi } from '../lib/ui';
import { ApprovalCard } from './ApprovalCard';
import { Markdown } from './Markdown';
import './Feed.css';

// Tool output beyond this is cut in the block (the whole text stays in the message).
const RESULT_SHOWN = 20_000;

// One line for the block's header: the argument that says most (a command, a path...).
function argsSummary(args: string): string {
  let v: unknown;
  try {
    v = JSON.parse(args);
  } catch {
    return args.slice(0, 100);
  }
  if (typeof v !== 'object' || v === null) return '';
  const o = v as Record<string, unknown>;
  const key = ['command', 'path', 'pattern', 'query', 'url', 'task', 'action'].find((k) => typeof o[k] === 'string');
  const text = key ? o[key] : Object.values(o).find((x) => typeof x === 'string');
  return typeof text === 'string' ? text.slice(0, 100) : '';
}

// An MCP tool's name, mcp__<server>__<tool>, read as "server › tool".
export function toolLabel(name: string): string {
  const m = /^mcp__(.+?)__(.+)$/.exec(name);
  return m ? `${m[1]} › ${m[2]}` : name;
}

function prettyArgs(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

// A block of a finished answer without a result never got one (the turn was stopped). Its
// header is a button whose name says the tool, what it was given and where it stands.
export const ToolBlock = memo(function ToolBlock({ seg, finished }: { seg: ToolSegment; finished: boolean }) {
  const { t } = useUi();
  const state = seg.result === undefined ? (finished ? 'missing' : 'running') : seg.is_error ? 'error' : 'ok';
  // Opened by hand, or by itself when the tool failed.
  const [opened, setOpen] = useState<boolean | null>(null);
  const open = opened ?? state === 'error';
  const body = useId();
  const result = seg.result ?? '';
  const cut = result.length > RESULT_SHOWN;
  const name = seg.name ? toolLabel(seg.name) : t('tool.unknown');
  const summary = argsSummary(seg.args);
  return (
    <div className={`tool tool-${state}`} data-tool-id={seg.tool_call_id} data-open={open ? 'true' : 'false'}>
      {/* The name read out is the text shown, with the words that make it a sentence. */}
      <button type="button" className="tool-head" aria-expanded={open} aria-controls={body} onClick={() => setOpen(!open)}>
        <span className="sr-only">{t('tool.prefix')} </span>
        <span className="tool-name">{name}</span>{' '}
        <span className="tool-args">{summary}</span>
        <span className="sr-only"> :</span>{' '}
        <span className="tool-state">{t(`tool.${state}`)}</span>
      </button>
      {state === 'running' && <ApprovalCard toolCallId={seg.tool_call_id} />}
      <div className="tool-body" id={body} hidden={!open}>
        {seg.args !== '' && (
          <>
            <div className="tool-label">{t('tool.args')}</div>
            <pre className="tool-pre">{prettyArgs(seg.args)}</pre>
          </>
        )}
        {seg.result !== undefined && (
          <>
            <div className="tool-label">{seg.is_error ? t('tool.errorResult') : t('tool.result')}</div>
            <pre className={`tool-pre tool-result${seg.is_error ? ' tool-result-error' : ''}`}>
              {cut ? `${result.slice(0, RESULT_SHOWN)}\n…` : result}
            </pre>
          </>
        )}
        {seg.images?.map((img) => <img key={img} className="tool-image" src={imageURL(img)} alt={img} />)}
      </div>
    </div>
  );
});

export function Segments({ segments, collapseTools, finished }: { segments: Segment[]; collapseTools: boolean; finished: boolean }) {
  const { t } = useUi();
  const out: ReactNode[] = [];
  let group: ToolSegment[] = [];
  const flush = (key: string) => {
    if (group.length === 0) return;
    const tools = group;
    group = [];
    out.push(
      <details key={key} className="tool-group">
        <summary>{t('tool.group', { n: tools.length })}</summary>
        {tools.map((s, i) => (
          <ToolBlock key={i} seg={s} finished={finished} />
        ))}
      </details>,
    );
  };
  segments.forEach((s, i) => {
    if (s.type === 'tool') {
      if (collapseTools) group.push(s);
      else out.push(<ToolBlock key={i} seg={s} finished={finished} />);
      return;
    }
    flush(`g${i}`);
    out.push(<Markdown key={i} text={s.text} />);
  });
  flush('gend');
  return <>{out}</>;
}

// One frozen chunk never changes: it is drawn once.
const Chunk = memo(Segments);

// Chunks shown before the newest segments; older ones fold into one block drawn only when
// opened, so that an answer of thousands of steps keeps a small page.
const SHOWN_CHUNKS = 2;

function Earlier({ chunks, collapseTools, finished }: { chunks: readonly Segment[][]; collapseTools: boolean; finished: boolean }) {
  const { t } = useUi();
  const [open, setOpen] = useState(false);
  const steps = chunks.reduce((n, c) => n + c.length, 0);
  return (
    <details className="earlier" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>{t('feed.earlier', { n: steps })}</summary>
      {open &&
        chunks.map((c, i) => <Chunk key={i} segments={c} collapseTools={collapseTools} finished={finished} />)}
    </details>
  );
}

function SegmentsView({ view, collapseTools, finished }: { view: ChunkView; collapseTools: boolean; finished: boolean }) {
  const fold = Math.max(0, view.chunks.length - SHOWN_CHUNKS);
  const folded = useMemo(() => view.chunks.slice(0, fold), [view.chunks, fold]);
  return (
    <>
      {fold > 0 && <Earlier chunks={folded} collapseTools={collapseTools} finished={finished} />}
      {view.chunks.slice(fold).map((c, i) => (
        <Chunk key={fold + i} segments={c} collapseTools={collapseTools} finished={finished} />
      ))}
      <Segments segments={view.tail} collapseTools={collapseTools} finished={finished} />
    </>
  );
}

const AssistantMessage = memo(function AssistantMessage({
  content,
  view,
  thinking,
  collapseTools,
  live,
  stopped,
  interrupted = false,
  tokens,
}: {
  content: string;
  view?: ChunkView;
  thinking?: string;
  collapseTools: boolean;
  live: boolean;
  stopped: boolean;
  interrupted?: boolean;
  tokens?: { prompt: number; completion: number };
}) {
  const { t } = useUi();
  const shown = useMemo(() => view ?? chunkAll(parseAnswer(content)), [content, view]);
  const empty = shown.chunks.length === 0 && shown.tail.length === 0;
  return (
    <div className={`msg msg-assistant${live ? ' msg-live' : ''}`} aria-busy={live || undefined}>
      {thinking !== undefined && (
        <details className="thinking" open={live || undefined}>
          <summary>{t('feed.thinking')}</summary>
          <div className="thinking-text">{thinking}</div>
        </details>
      )}
      {empty && !live && thinking === undefined ? (
        !stopped && <p className="msg-empty">{t('feed.empty')}</p>
      ) : (
        <SegmentsView view={shown} collapseTools={collapseTools} finished={!live} />
      )}
      {stopped && <p className="msg-stopped">{t('feed.stoppedMark')}</p>}
      {interrupted && <p className="msg-stopped">{t('feed.interruptedMark')}</p>}
      {tokens && (
        <p className="msg-tokens" data-tokens={`${tokens.prompt}/${tokens.completion}`}>
          {t('feed.tokens', { prompt: tokens.prompt, completion: tokens.completion })}
        </p>
      )}
      {live && <span className="typing" aria-hidden="true" />}
    </div>
  );
});

export const Item = memo(function Item({ item, collapseTools, live = false }: { item: FeedItem; collapseTools: boolean; live?: boolean }) {
  const { t, server } = useUi();
  if (item.kind === 'user') {
    return (
      <div className="msg msg-user">
        {item.images.length > 0 && (
          <div className="msg-images">
            {item.images.map((img, i) => (
              <img key={i} src={img.src} alt={img.name} title={img.name} />
            ))}
          </div>
        )}
        {item.imageErrors && item.imageErrors.length > 0 && (
          <ul className="msg-image-errors">
            {item.imageErrors.map((e, i) => (
              <li key={i} data-image-error={e.filename}>
                {t('studio.imageError', { name: e.filename })} <span className="msg-image-why">{server(e.error)}</span>
              </li>
            ))}
          </ul>
        )}
        {item.text !== '' && <div className="msg-text">{item.text}</div>}
        {item.folded && (
          <details className="msg-folded">
            <summary>{item.folded.summary}</summary>
            <pre>{item.folded.text}</pre>
          </details>
        )}
      </div>
    );
  }
  if (item.kind === 'assistant') {
    return (
      <AssistantMessage
        content={item.content}
        view={item.view}
        thinking={item.thinking}
        collapseTools={collapseTools}
        live={live}
        stopped={item.stopped === true}
        interrupted={item.interrupted === true}
        tokens={item.tokens}
      />
    );
  }
  if (item.kind === 'unanswered') {
    return (
      <p className="notice notice-warn msg-unanswered" data-unanswered={item.pending ? 'pending' : 'none'}>
        {t(item.pending ? 'studio.answerPending' : 'studio.noAnswer')}
      </p>
    );
  }
  return (
    <div className={`notice notice-${item.tone}`} role={item.tone === 'error' ? 'alert' : 'status'}>
      <Markdown text={item.text} />
    </div>
  );
});

interface FeedProps {
  items: FeedItem[];
  // The turn being streamed, shown after the items under the key its answer then takes.
  live: LiveTurn | null;
  // Past answers show their tool blocks folded.
  collapseHistory: boolean;
  welcome?: ReactNode;
  className?: string;
  // Read out once by screen readers: the finished answer, not each piece as it streams.
  announce?: string;
}

// Closer than this to the bottom counts as at the bottom.
const STICK_PX = 80;

export function Feed({ items, live, collapseHistory, welcome, className, announce }: FeedProps) {
  const { t } = useUi();
  const ref = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [away, setAway] = useState(false);
  const lastAssistant = useMemo(() => {
    for (let i = items.length - 1; i >= 0; i--) if (items[i]!.kind === 'assistant') return i;
    return -1;
  }, [items]);

  const toBottom = () => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  };

  useLayoutEffect(() => {
    if (stick.current) toBottom();
  });

  // Content that grows after it was drawn (a diagram, a formula, an image that loads) keeps
  // the view at the bottom while the user has not scrolled up.
  useEffect(() => {
    const inner = content.current;
    if (!inner || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      if (stick.current) toBottom();
    });
    observer.observe(inner);
    return () => observer.disconnect();
  }, []);

  return (
    <div className={`feed-frame ${className ?? ''}`}>
      <div
        className="feed"
        ref={ref}
        role="log"
        aria-label={t('feed.label')}
        aria-live="off"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
          setAway(!stick.current);
        }}
      >
        <div className="feed-content" ref={content}>
          {items.length === 0 && live === null && welcome}
          {items.map((item, i) => (
            <Item key={item.key} item={item} collapseTools={collapseHistory && (i !== lastAssistant || live !== null)} />
          ))}
          {live !== null && (
            <Item
              key={live.key}
              item={{ kind: 'assistant', key: live.key, content: '', view: live.view, ...(live.thinking !== undefined ? { thinking: live.thinking } : {}) }}
              collapseTools={false}
              live
            />
          )}
        </div>
      </div>
      {away && (
        <button
          type="button"
          className="btn btn-small feed-jump"
          onClick={() => {
            stick.current = true;
            setAway(false);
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
