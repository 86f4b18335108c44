// The shell assistant beside the terminals: its own conversation, streamed like the Studio's.

import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { clearShellChat, shellChatHistory, streamShellChat, type ShellHistory } from '../../../lib/api/shell';
import { feedFromHistory, feedKey, outcomeItems, type FeedItem } from '../../../lib/conversation/feed';
import { useTurn } from '../../../hooks/useTurn';
import { useUi } from '../../../lib/ui';
import { Feed } from '../../../components/Feed';

const SHELL_MAX_TOKENS = 100_000;

interface Meta {
  tokens: number;
  max: number;
  atLimit: boolean;
}

function metaOf(h: Partial<ShellHistory> | undefined): Meta {
  const max = typeof h?.max_tokens === 'number' && h.max_tokens > 0 ? h.max_tokens : SHELL_MAX_TOKENS;
  const tokens = typeof h?.tokens === 'number' && h.tokens >= 0 ? h.tokens : 0;
  return { tokens, max, atLimit: h?.at_limit === true || tokens >= max };
}

function platformName(): string {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return nav.userAgentData?.platform || nav.platform || '';
}

export function ShellAssistant() {
  const { t, language } = useUi();
  const [items, setItems] = useState<FeedItem[]>([]);
  const [meta, setMeta] = useState<Meta | null>(null);
  const [input, setInput] = useState('');
  const turn = useTurn();
  const textarea = useRef<HTMLTextAreaElement>(null);

  const refreshMeta = useCallback(() => {
    shellChatHistory().then(
      (h) => setMeta(metaOf(h)),
      () => {},
    );
  }, []);

  useEffect(() => {
    const ctl = new AbortController();
    shellChatHistory(ctl.signal).then(
      (h) => {
        setItems(feedFromHistory(h?.messages));
        setMeta(metaOf(h));
      },
      (e: unknown) => {
        if (ctl.signal.aborted) return;
        setItems([{ kind: 'notice', key: feedKey(), tone: 'error', text: t('shell.historyFailed', { error: (e as Error)?.message ?? String(e) }) }]);
      },
    );
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const send = async () => {
    const text = input.trim();
    if (text === '' || turn.running) return;
    setInput('');
    setItems((xs) => [...xs, { kind: 'user', key: feedKey(), text, images: [] }]);
    const outcome = await turn.start(
      (handlers, signal) => streamShellChat({ message: text, cwd: '', platform: platformName() }, handlers, signal),
      (o) => setItems((xs) => [...xs, ...outcomeItems(o, t)]),
    );
    if (outcome.status === 'done' && outcome.tokens !== undefined) {
      const tokens = outcome.tokens;
      setMeta((m) => (m ? { ...m, tokens, atLimit: tokens >= m.max } : m));
    }
    refreshMeta();
    textarea.current?.focus();
  };

  const clear = async () => {
    try {
      await clearShellChat();
      setItems([]);
    } catch (e) {
      setItems((xs) => [...xs, { kind: 'notice', key: feedKey(), tone: 'error', text: t('studio.commandFailed', { error: (e as Error)?.message ?? String(e) }) }]);
    }
    refreshMeta();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const fmt = (n: number) => n.toLocaleString(language === 'fr' ? 'fr-FR' : 'en-US');
  const pct = meta ? Math.min(100, (meta.tokens / meta.max) * 100) : 0;

  return (
    <div className="assistant">
      <div className="assistant-bar">
        <div className={`gauge gauge-small${meta?.atLimit ? ' gauge-high' : ''}`} title={t('studio.context')}>
          <div className="gauge-bar" role="meter" aria-valuemin={0} aria-valuemax={meta?.max ?? SHELL_MAX_TOKENS} aria-valuenow={meta?.tokens ?? 0} aria-label={t('studio.context')}>
            <div className="gauge-fill" style={{ width: `${pct}%` }} />
          </div>
          <span className="gauge-text">{meta ? `${fmt(meta.tokens)} / ${fmt(meta.max)}` : '…'}</span>
        </div>
        <button type="button" className="btn btn-small" onClick={() => void clear()} disabled={turn.running}>
          {t('shell.clear')}
        </button>
      </div>
      {meta?.atLimit && (
        <p className="assistant-limit" role="alert">
          {t('shell.atLimit')}
        </p>
      )}
      <Feed
        className="feed-compact"
        items={items}
        live={turn.live}
        collapseHistory={true}
        welcome={<p className="assistant-welcome">{t('shell.assistantWelcome')}</p>}
      />
      <form
        className="composer composer-compact"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          void send();
        }}
      >
        <div className="composer-row">
          <textarea
            ref={textarea}
            className="composer-input"
            value={input}
            rows={Math.min(5, Math.max(2, input.split('\n').length))}
            placeholder={t('shell.ask')}
            aria-label={t('shell.ask')}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
          />
          {turn.running ? (
            <button type="button" className="btn btn-stop" onClick={turn.stop}>
              {t('studio.stop')}
            </button>
          ) : (
            <button type="submit" className="btn btn-primary" disabled={meta?.atLimit === true}>
              {t('studio.send')}
            </button>
          )}
        </div>
      </form>
    </div>
  );
}
