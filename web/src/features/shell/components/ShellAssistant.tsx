// The shell assistant beside the terminals: its own conversation, streamed like the Studio's.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { Composer } from '../../../components/Composer';
import { Feed } from '../../../components/Feed';
import { Gauge } from '../../../components/Gauge';
import { useHistoryFeed } from '../../../hooks/useHistoryFeed';
import { useTurn } from '../../../hooks/useTurn';
import { clearShellChat, stopShellChat, streamShellChat, type ShellHistory } from '../../../lib/api/shell';
import { announcement, feedKey, outcomeItems } from '../../../lib/conversation/feed';
import { useUi } from '../../../lib/ui';
import { refreshShellHistory, shellHistoryQuery } from '../api/queries';
import { lastLines, withTerminalOutput } from '../utils/termText';
import './ShellAssistant.css';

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

interface Props {
  // The active terminal's lines, oldest first (null without one).
  readTerminal?: () => string[] | null;
  // A terminal selection the user sent here: it goes into the composer.
  quote?: { text: string; n: number } | null;
}

export function ShellAssistant({ readTerminal, quote }: Props = {}) {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const history = useQuery(shellHistoryQuery);
  const { items, setItems } = useHistoryFeed(history, (error) => t('shell.historyFailed', { error }));
  const [answered, setAnswered] = useState<{ tokens: number; at: number } | null>(null);
  const [input, setInput] = useState('');
  const turn = useTurn({ stopOnServer: () => stopShellChat() });
  const [announce, setAnnounce] = useState('');
  const textarea = useRef<HTMLTextAreaElement>(null);
  const [includeOutput, setIncludeOutput] = useState(false);

  useEffect(() => {
    if (!quote) return;
    const block = '```\n' + quote.text.replace(/\s+$/, '') + '\n```\n';
    setInput((v) => (v.trim() === '' ? block : `${v.replace(/\s+$/, '')}\n\n${block}`));
    textarea.current?.focus();
  }, [quote]);

  const read = history.data ? metaOf(history.data) : null;
  // The size the last answer reported stands until the history has been read again.
  const meta =
    read && answered && answered.at > history.dataUpdatedAt ? { ...read, tokens: answered.tokens, atLimit: answered.tokens >= read.max } : read;

  const failed = (e: unknown) =>
    setItems((xs) => [...xs, { kind: 'notice', key: feedKey(), tone: 'error', text: t('studio.commandFailed', { error: fail(e) }) }]);

  const send = async () => {
    const text = input.trim();
    if (text === '' || turn.running) return;
    setInput('');
    const lines = includeOutput ? lastLines(readTerminal?.() ?? []) : [];
    const message = lines.length > 0 ? withTerminalOutput(text, lines) : text;
    const folded = lines.length > 0 ? { summary: t('shell.terminalOutput', { n: lines.length }), text: lines.join('\n') } : undefined;
    setItems((xs) => [...xs, { kind: 'user', key: feedKey(), text, images: [], ...(folded ? { folded } : {}) }]);
    const outcome = await turn.start(
      (handlers, signal) => streamShellChat({ message, cwd: '', platform: platformName() }, handlers, signal),
      (o) => {
        setItems((xs) => [...xs, ...outcomeItems(o, t, fail)]);
        setAnnounce(announcement(o, t));
      },
    );
    if (outcome.status === 'done' && outcome.tokens !== undefined) setAnswered({ tokens: outcome.tokens, at: Date.now() });
    void refreshShellHistory(client);
    textarea.current?.focus();
  };

  const clear = async () => {
    try {
      await clearShellChat();
      setItems([]);
    } catch (e) {
      failed(e);
    }
    void refreshShellHistory(client);
  };

  return (
    <div className="assistant">
      <div className="assistant-bar">
        <Gauge tokens={meta?.tokens ?? null} max={meta?.max ?? SHELL_MAX_TOKENS} level={meta?.atLimit ? 'high' : 'low'} title={t('studio.context')} />
        <label className="assistant-include">
          <input type="checkbox" checked={includeOutput} onChange={(e) => setIncludeOutput(e.target.checked)} />
          {t('shell.includeOutput')}
        </label>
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
        announce={announce}
        welcome={<p className="assistant-welcome">{t('shell.assistantWelcome')}</p>}
      />
      <Composer
        compact
        value={input}
        onChange={setInput}
        onSend={() => void send()}
        placeholder={t('shell.ask')}
        rows={{ min: 2, max: 5 }}
        running={turn.running}
        stopping={turn.stopping}
        onStop={turn.stop}
        sendDisabled={meta?.atLimit === true}
        inputRef={textarea}
      />
    </div>
  );
}
