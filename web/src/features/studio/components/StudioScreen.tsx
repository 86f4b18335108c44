// The main chat: history, streamed turns with tool blocks, slash commands, images, the
// context gauge, the agents panel and the two switches.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { Composer } from '../../../components/Composer';
import { Gauge } from '../../../components/Gauge';
import { loadMarkdown } from '../../../components/Markdown';
import { useHistoryFeed } from '../../../hooks/useHistoryFeed';
import { useTurn } from '../../../hooks/useTurn';
import { clearChat, stopChat, streamChat, summarizeChat, type ImageAttachment } from '../../../lib/api/chat';
import { ApiError } from '../../../lib/api/client';
import type { ImageErrorEvent, ToolResultEvent } from '../../../lib/api/stream';
import { providersQuery } from '../../../lib/api/system';
import { announcement, feedFromHistory, feedKey, lastAnswerTokens, outcomeItems } from '../../../lib/conversation/feed';
import { localeOf, type TextKey } from '../../../lib/i18n';
import { readStored, writeStored } from '../../../lib/prefs';
import type { ScreenProps } from '../../../lib/screen';
import { useUi } from '../../../lib/ui';
import { activateProvider, currentProviders, historyQuery, refreshHistory } from '../api/history';
import { checkImage, IMAGE_TYPES, MAX_IMAGES, type ImageRefusal } from '../utils/attachments';
import { completeSlash, modelChangeTarget, parseSlash, SLASH_COMMANDS } from '../utils/slash';
import { ArchiveControls } from './ArchiveControls';
import { SudoDialog } from './SudoDialog';
import { VirtualFeed } from './VirtualFeed';
import './StudioScreen.css';

export const ADVANCED_REFLECTION_KEY = 'orvex.advancedReflection';
export const COLLAPSE_HISTORY_KEY = 'orvex.collapseHistory';
const DEFAULT_MAX_TOKENS = 150_000;
const DEFAULT_SUMMARIZE_AT = 120_000;

const HELP: Record<(typeof SLASH_COMMANDS)[number], TextKey> = {
  '/clear': 'studio.help.clear',
  '/summarize': 'studio.help.summarize',
  '/help': 'studio.help.help',
  '/model': 'studio.help.model',
  '/model change': 'studio.help.modelChange',
};

interface Attachment extends ImageAttachment {
  key: string;
}

interface GaugeState {
  tokens: number;
  max: number;
  summarizeAt: number;
}

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback);

function gaugeOf(h: { tokens?: unknown; max_tokens?: unknown; summarize_at?: unknown }): GaugeState {
  return {
    tokens: typeof h.tokens === 'number' && Number.isFinite(h.tokens) ? Math.max(0, h.tokens) : 0,
    max: num(h.max_tokens, DEFAULT_MAX_TOKENS),
    summarizeAt: num(h.summarize_at, DEFAULT_SUMMARIZE_AT),
  };
}

function readFile(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('read failed'));
    r.readAsDataURL(file);
  });
}

function ContextGauge({ gauge }: { gauge: GaugeState | null }) {
  const { t, language } = useUi();
  if (!gauge) return <div className="gauge gauge-empty" />;
  const level = gauge.tokens >= gauge.summarizeAt ? 'high' : gauge.tokens / gauge.max > 0.5 ? 'mid' : 'low';
  return (
    <Gauge
      tokens={gauge.tokens}
      max={gauge.max}
      mark={gauge.summarizeAt}
      level={level}
      label={t('studio.context')}
      title={t('studio.gaugeHint', { n: gauge.summarizeAt.toLocaleString(localeOf(language)) })}
    />
  );
}

function Switch({ checked, onChange, label, name }: { checked: boolean; onChange: (v: boolean) => void; label: string; name: string }) {
  return (
    <label className="switch" data-switch={name}>
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
      <span>{label}</span>
    </label>
  );
}

// A failure whose fix is in the providers' panel: no usable provider, a key refused.
function providerProblem(error: unknown): boolean {
  if (error instanceof ApiError) return error.status === 503;
  const text = error instanceof Error ? error.message : String(error);
  return /API key|api_key|401|403|unauthori[sz]ed|no active AI provider|no providers available/i.test(text);
}

// The composer is not focused when the tab is shown: Ctrl+digit switches tabs only while the
// focus is outside text fields.
export function StudioScreen({ active, path }: ScreenProps) {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const history = useQuery(historyQuery);
  const { items, setItems, ready } = useHistoryFeed(history, (error) => t('studio.historyFailed', { error }));
  const [input, setInput] = useState('');
  const [images, setImages] = useState<Attachment[]>([]);
  const [imageError, setImageError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sudo, setSudo] = useState<ToolResultEvent | null>(null);
  const [reflection, setReflection] = useState(() => readStored(ADVANCED_REFLECTION_KEY) === 'true');
  const [collapse, setCollapse] = useState(() => readStored(COLLAPSE_HISTORY_KEY) !== 'false');
  // The sudo prompt keeps the focus while it is open, even when the turn ends.
  const sudoOpen = useRef(false);
  sudoOpen.current = sudo !== null;
  const onSudo = useCallback((r: ToolResultEvent) => setSudo(r), []);
  // Told about the message just sent: it is the last user message of the feed.
  const onImageErrors = useCallback(
    (errors: ImageErrorEvent[]) =>
      setItems((xs) => {
        for (let i = xs.length - 1; i >= 0; i--) {
          const x = xs[i]!;
          if (x.kind === 'user') return [...xs.slice(0, i), { ...x, imageErrors: errors }, ...xs.slice(i + 1)];
        }
        return xs;
      }),
    [],
  );
  const turn = useTurn({ onSudo, onImageErrors, stopOnServer: () => stopChat() });
  const [announce, setAnnounce] = useState('');
  const providers = useQuery(providersQuery);
  const noKey = providers.data !== undefined && !(providers.data.providers ?? []).some((p) => p.api_key === '***');
  const textarea = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const gauge = ready ? gaugeOf(history.data ?? {}) : null;

  const notice = useCallback((tone: 'info' | 'warn' | 'error', text: string) => {
    setItems((xs) => [...xs, { kind: 'notice', key: feedKey(), tone, text }]);
  }, []);

  const refreshGauge = () => void refreshHistory(client);

  // The Markdown renderer is fetched when the Studio is first shown, while nothing streams.
  useEffect(() => {
    if (!active || !ready) return;
    const idle = window.requestIdleCallback ?? ((f: () => void) => window.setTimeout(f, 200));
    idle(() => void loadMarkdown().catch(() => {}));
  }, [active, ready]);

  const setSwitch = (key: string, set: (v: boolean) => void) => (v: boolean) => {
    set(v);
    writeStored(key, v ? 'true' : 'false');
  };

  const runCommand = async (line: string): Promise<boolean> => {
    const cmd = parseSlash(line);
    if (cmd.kind === 'message') return false;
    setItems((xs) => [...xs, { kind: 'user', key: feedKey(), text: line, images: [] }]);
    try {
      switch (cmd.kind) {
        case 'clear':
          await clearChat();
          setItems([{ kind: 'notice', key: feedKey(), tone: 'info', text: t('studio.cleared') }]);
          refreshGauge();
          break;
        case 'summarize': {
          notice('info', t('studio.summarizing'));
          const r = await summarizeChat();
          notice('info', t('studio.summarized', { n: typeof r?.tokens === 'number' ? r.tokens : 0 }));
          refreshGauge();
          break;
        }
        case 'help':
          notice('info', [t('studio.helpTitle'), ...SLASH_COMMANDS.map((c) => `- \`${c}\` — ${t(HELP[c])}`)].join('\n'));
          break;
        case 'model': {
          const cur = (await currentProviders(client)).find((p) => p.active);
          notice('info', cur ? t('studio.activeProvider', { name: cur.name, model: cur.model || '—' }) : t('studio.noProvider'));
          break;
        }
        case 'modelChange': {
          const target = modelChangeTarget(await currentProviders(client));
          if (!target) {
            notice('warn', t('studio.modelChangeMissing'));
            break;
          }
          await activateProvider(client, target.name);
          notice('info', t('studio.activeProvider', { name: target.name, model: target.model || '—' }));
          break;
        }
        case 'unknown':
          notice('warn', t('studio.unknownCommand'));
          break;
      }
    } catch (e) {
      notice('error', t('studio.commandFailed', { error: fail(e) }));
    }
    return true;
  };

  const send = async () => {
    const text = input.trim();
    if (busy || turn.running || (text === '' && images.length === 0)) return;
    if (text === '') {
      setImageError(t('studio.needText'));
      return;
    }
    setInput('');
    setBusy(true);
    try {
      if (images.length === 0 && (await runCommand(text))) return;
      const attached = images;
      setImages([]);
      setImageError(null);
      setItems((xs) => [
        ...xs,
        { kind: 'user', key: feedKey(), text, images: attached.map((a) => ({ src: a.data, name: a.filename })) },
      ]);
      const outcome = await turn.start(
        (handlers, signal) =>
          streamChat(
            {
              message: text,
              images: attached.map(({ data, filename, mime_type }) => ({ data, filename, mime_type })),
              advanced_reflection: reflection,
            },
            handlers,
            signal,
          ),
        (outcome) => {
          const added = outcomeItems(outcome, t, fail);
          if (outcome.status === 'failed' && providerProblem(outcome.error)) {
            added.push({ kind: 'notice', key: feedKey(), tone: 'info', text: t('studio.fixProvider') });
          }
          setItems((xs) => [...xs, ...added]);
          setAnnounce(announcement(outcome, t));
        },
      );
      // The answer just kept carries the tokens the provider counted: shown as after a reload.
      void refreshHistory(client).then(() => {
        // Only a turn that ended on the server's side is the last answer kept.
        if (outcome.status !== 'done' && outcome.status !== 'stopped') return;
        const tokens = lastAnswerTokens(client.getQueryData(historyQuery.queryKey)?.messages);
        if (!tokens) return;
        setItems((xs) => xs.map((x) => (x.kind === 'assistant' && x.key === outcome.key ? { ...x, tokens } : x)));
      });
      if (providers.isError || noKey) void providers.refetch();
    } finally {
      setBusy(false);
      if (!sudoOpen.current) textarea.current?.focus();
    }
  };

  // Tab completes a slash command.
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Tab' || e.shiftKey || !input.startsWith('/')) return false;
    e.preventDefault();
    const done = completeSlash(input);
    if (done) setInput(done);
    return true;
  };

  const refusal = (why: ImageRefusal, name: string) =>
    t(why === 'count' ? 'studio.imageCount' : why === 'size' ? 'studio.imageSize' : 'studio.imageType', { name, n: MAX_IMAGES });

  const onFiles = async (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    e.target.value = '';
    let count = images.length;
    const errors: string[] = [];
    const added: Attachment[] = [];
    for (const f of files) {
      const why = checkImage(f, count);
      if (why) {
        errors.push(refusal(why, f.name));
        continue;
      }
      count += 1;
      try {
        added.push({ key: feedKey(), data: await readFile(f), filename: f.name, mime_type: f.type });
      } catch {
        count -= 1;
        errors.push(t('studio.imageRead', { name: f.name }));
      }
    }
    setImages((xs) => [...xs, ...added].slice(0, MAX_IMAGES));
    setImageError(errors.length > 0 ? errors.join(' ') : null);
  };

  const agents = turn.agents;
  const agentCount = agents.crush + agents.claude + agents.mcp;

  return (
    <div className="studio" data-ready={ready ? 'true' : 'false'}>
      <div className="studio-bar">
        <ContextGauge gauge={gauge} />
        <div className={`agents${agentCount > 0 ? ' agents-active' : ''}`} aria-live="polite" data-agents={agentCount}>
          <span className="agents-title">{t('studio.agents')}</span>
          <span className="agent" data-agent="crush">
            Crush <b>{agents.crush}</b>
          </span>
          <span className="agent" data-agent="claude">
            Claude Code <b>{agents.claude}</b>
          </span>
          <span className="agent" data-agent="mcp">
            MCP <b>{agents.mcp}</b>
          </span>
        </div>
        <a className="btn btn-small" href="#/workflows" data-link="workflows">{t('workflows.open')}</a>
        <ArchiveControls
          drawerOpen={active && path[0] === 'archive'}
          locked={busy || turn.running || !ready}
          onReplaced={(messages, running) => setItems(feedFromHistory(messages, running))}
          onFailed={(text) => notice('error', text)}
        />
        <div className="switches">
          <Switch name="reflection" checked={reflection} onChange={setSwitch(ADVANCED_REFLECTION_KEY, setReflection)} label={t('studio.reflection')} />
          <Switch name="collapse" checked={collapse} onChange={setSwitch(COLLAPSE_HISTORY_KEY, setCollapse)} label={t('studio.collapse')} />
        </div>
      </div>

      <VirtualFeed
        items={items}
        live={turn.live}
        collapseHistory={collapse}
        announce={announce}
        first={history.data}
        ready={ready}
        active={active}
        welcome={
          ready && (
            <div className="welcome">
              <img src="/orvex.svg" width={48} height={48} alt="" />
              <h2>{t('studio.welcomeTitle')}</h2>
              <p>{t('studio.welcome')}</p>
              {noKey && (
                <p className="welcome-nokey" data-welcome="no-key">
                  {t('studio.noKey')}{' '}
                  <a href="#/config/providers">{t('studio.addKey')}</a>
                </p>
              )}
            </div>
          )
        }
      />

      {sudo && <SudoDialog command={sudo.command ?? ''} onClose={() => setSudo(null)} />}

      <Composer
        value={input}
        onChange={setInput}
        onSend={() => void send()}
        onKey={onKey}
        placeholder={t('studio.placeholder')}
        rows={{ min: 1, max: 8 }}
        running={turn.running}
        stopping={turn.stopping}
        onStop={turn.stop}
        sendDisabled={busy || !ready}
        inputDisabled={!ready}
        inputRef={textarea}
        above={
          <>
            {images.length > 0 && (
              <ul className="attachments">
                {images.map((a) => (
                  <li key={a.key} className="attachment">
                    <img src={a.data} alt={a.filename} />
                    <span className="attachment-name">{a.filename}</span>
                    <button
                      type="button"
                      className="attachment-remove"
                      aria-label={t('studio.removeImage', { name: a.filename })}
                      onClick={() => setImages((xs) => xs.filter((x) => x.key !== a.key))}
                    >
                      ×
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {imageError && (
              <p className="composer-error" role="alert">
                {imageError}
              </p>
            )}
          </>
        }
        before={
          <>
            <input
              ref={fileInput}
              type="file"
              accept={IMAGE_TYPES.join(',')}
              multiple
              hidden
              onChange={(e) => void onFiles(e)}
              data-testid="image-input"
            />
            <button
              type="button"
              className="btn btn-icon"
              title={t('studio.attach')}
              aria-label={t('studio.attach')}
              onClick={() => fileInput.current?.click()}
              disabled={turn.running}
            >
              ⊕
            </button>
          </>
        }
      />
    </div>
  );
}
