// The main chat: history, streamed turns with tool blocks, slash commands, images, the
// context gauge, the agents panel and the two switches.

import { useCallback, useEffect, useRef, useState, type ChangeEvent, type FormEvent, type KeyboardEvent } from 'react';
import { chatHistory, clearChat, streamChat, summarizeChat, type ChatHistory, type ImageAttachment } from '../../../lib/api/chat';
import { getProviders, saveProvider } from '../../../lib/api/system';
import type { ToolResultEvent } from '../../../lib/api/stream';
import { Feed } from '../../../components/Feed';
import { loadMarkdown } from '../../../components/Markdown';
import { readStored, writeStored } from '../../../lib/prefs';
import { checkImage, IMAGE_TYPES, MAX_IMAGES, type ImageRefusal } from '../utils/attachments';
import { feedFromHistory, feedKey, outcomeItems, type FeedItem } from '../../../lib/conversation/feed';
import { completeSlash, modelChangeTarget, parseSlash, SLASH_COMMANDS } from '../utils/slash';
import { useTurn } from '../../../hooks/useTurn';
import type { TextKey } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import type { ScreenProps } from '../../../lib/screen';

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

interface Gauge {
  tokens: number;
  max: number;
  summarizeAt: number;
}

// The history is asked for as soon as the console's script runs, before the first render.
let firstHistory: Promise<ChatHistory> | null = typeof window === 'undefined' ? null : chatHistory();
firstHistory?.catch(() => {});

function loadHistory(signal: AbortSignal): Promise<ChatHistory> {
  const early = firstHistory;
  firstHistory = null;
  return early ?? chatHistory(signal);
}

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : fallback);

function gaugeOf(h: { tokens?: unknown; max_tokens?: unknown; summarize_at?: unknown }): Gauge {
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

function ContextGauge({ gauge }: { gauge: Gauge | null }) {
  const { t, language } = useUi();
  if (!gauge) return <div className="gauge gauge-empty" />;
  const fmt = (n: number) => n.toLocaleString(language === 'fr' ? 'fr-FR' : 'en-US');
  const pct = Math.min(100, (gauge.tokens / gauge.max) * 100);
  const mark = Math.min(100, (gauge.summarizeAt / gauge.max) * 100);
  const level = gauge.tokens >= gauge.summarizeAt ? 'high' : pct > 50 ? 'mid' : 'low';
  return (
    <div className={`gauge gauge-${level}`} title={t('studio.gaugeHint', { n: fmt(gauge.summarizeAt) })}>
      <span className="gauge-label">{t('studio.context')}</span>
      <div
        className="gauge-bar"
        role="meter"
        aria-valuemin={0}
        aria-valuemax={gauge.max}
        aria-valuenow={gauge.tokens}
        aria-label={t('studio.context')}
      >
        <div className="gauge-fill" style={{ width: `${pct}%` }} />
        <div className="gauge-mark" style={{ left: `${mark}%` }} />
      </div>
      <span className="gauge-text">
        {fmt(gauge.tokens)} / {fmt(gauge.max)}
      </span>
    </div>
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

// The composer is not focused when the tab is shown: Ctrl+digit switches tabs only while the
// focus is outside text fields.
export function Studio({ active }: ScreenProps) {
  const { t } = useUi();
  const [items, setItems] = useState<FeedItem[]>([]);
  const [ready, setReady] = useState(false);
  const [gauge, setGauge] = useState<Gauge | null>(null);
  const [input, setInput] = useState('');
  const [images, setImages] = useState<Attachment[]>([]);
  const [imageError, setImageError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sudo, setSudo] = useState<ToolResultEvent | null>(null);
  const [reflection, setReflection] = useState(() => readStored(ADVANCED_REFLECTION_KEY) === 'true');
  const [collapse, setCollapse] = useState(() => readStored(COLLAPSE_HISTORY_KEY) !== 'false');
  const onSudo = useCallback((r: ToolResultEvent) => setSudo(r), []);
  const turn = useTurn(onSudo);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const notice = useCallback((tone: 'info' | 'warn' | 'error', text: string) => {
    setItems((xs) => [...xs, { kind: 'notice', key: feedKey(), tone, text }]);
  }, []);

  const refreshGauge = useCallback(() => {
    chatHistory().then(
      (h) => setGauge(gaugeOf(h ?? {})),
      () => {},
    );
  }, []);

  useEffect(() => {
    const ctl = new AbortController();
    loadHistory(ctl.signal).then(
      (h) => {
        setItems(feedFromHistory(h?.messages));
        setGauge(gaugeOf(h ?? {}));
        setReady(true);
      },
      (e: unknown) => {
        if (ctl.signal.aborted) return;
        setItems([{ kind: 'notice', key: feedKey(), tone: 'error', text: t('studio.historyFailed', { error: String((e as Error)?.message ?? e) }) }]);
        setGauge(gaugeOf({}));
        setReady(true);
      },
    );
    return () => ctl.abort();
    // The history is read once, when the console opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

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
          const { providers } = await getProviders();
          const cur = (providers ?? []).find((p) => p.active);
          notice('info', cur ? t('studio.activeProvider', { name: cur.name, model: cur.model || '—' }) : t('studio.noProvider'));
          break;
        }
        case 'modelChange': {
          const { providers } = await getProviders();
          const target = modelChangeTarget(providers ?? []);
          if (!target) {
            notice('warn', t('studio.modelChangeMissing'));
            break;
          }
          await saveProvider({ name: target.name, active: true });
          notice('info', t('studio.activeProvider', { name: target.name, model: target.model || '—' }));
          break;
        }
        case 'unknown':
          notice('warn', t('studio.unknownCommand'));
          break;
      }
    } catch (e) {
      notice('error', t('studio.commandFailed', { error: (e as Error)?.message ?? String(e) }));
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
      await turn.start(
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
        (outcome) => setItems((xs) => [...xs, ...outcomeItems(outcome, t)]),
      );
      refreshGauge();
    } finally {
      setBusy(false);
      textarea.current?.focus();
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void send();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    } else if (e.key === 'Tab' && !e.shiftKey && input.startsWith('/')) {
      e.preventDefault();
      const done = completeSlash(input);
      if (done) setInput(done);
    }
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
  const agentCount = agents.crush + agents.claude;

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
        </div>
        <div className="switches">
          <Switch name="reflection" checked={reflection} onChange={setSwitch(ADVANCED_REFLECTION_KEY, setReflection)} label={t('studio.reflection')} />
          <Switch name="collapse" checked={collapse} onChange={setSwitch(COLLAPSE_HISTORY_KEY, setCollapse)} label={t('studio.collapse')} />
        </div>
      </div>

      <Feed
        items={items}
        live={turn.live}
        collapseHistory={collapse}
        welcome={
          ready && (
            <div className="welcome">
              <img src="/orvex.svg" width={48} height={48} alt="" />
              <h2>{t('studio.welcomeTitle')}</h2>
              <p>{t('studio.welcome')}</p>
            </div>
          )
        }
      />

      {sudo && (
        <div className="sudo" role="alertdialog" aria-labelledby="sudo-title">
          <div className="sudo-box">
            <h3 id="sudo-title">{t('studio.sudoTitle')}</h3>
            <p>{t('studio.sudoText')}</p>
            <pre className="sudo-command">{sudo.command ?? ''}</pre>
            <div className="row-end">
              <button type="button" className="btn" onClick={() => navigator.clipboard?.writeText(sudo.command ?? '').catch(() => {})}>
                {t('md.copy')}
              </button>
              <button type="button" className="btn btn-primary" onClick={() => setSudo(null)}>
                {t('common.close')}
              </button>
            </div>
          </div>
        </div>
      )}

      <form className="composer" onSubmit={onSubmit}>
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
        <div className="composer-row">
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
          <textarea
            ref={textarea}
            className="composer-input"
            value={input}
            rows={Math.min(8, Math.max(1, input.split('\n').length))}
            placeholder={t('studio.placeholder')}
            aria-label={t('studio.placeholder')}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            disabled={!ready}
          />
          {turn.running ? (
            <button type="button" className="btn btn-stop" onClick={turn.stop}>
              {t('studio.stop')}
            </button>
          ) : (
            <button type="submit" className="btn btn-primary" disabled={busy || !ready}>
              {t('studio.send')}
            </button>
          )}
        </div>
      </form>
    </div>
  );
}
