// One terminal tab: xterm.js (a lazy chunk) on its own WebSocket to /api/ws/terminal.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { useToast } from '../../../components/Toast';
import {
  attachMessage,
  closeMessage,
  decodeWSMessage,
  encodeInput,
  encodeWSMessage,
  keptMessage,
  resizeMessage,
  shellMessage,
  sshMessage,
  terminalSocketURL,
} from '../../../lib/api/terminal';
import { clampZoom, zoomedSize, type TermTheme } from '../../../lib/terminalThemes';
import { useUi } from '../../../lib/ui';
import { restoredText, type ShellTab } from '../utils/tabs';
import type { TermHandle } from '../utils/xterm';
import './TerminalView.css';

const DIM = '\x1b[90m';
const RED = '\x1b[31m';
const RESET = '\x1b[0m';
// Rows and cols sent when the terminal cannot be measured (e.g. its tab is hidden).
const FALLBACK = { rows: 24, cols: 80 };
const SECOND_RESIZE_MS = 50;
const TYPE_AFTER_QUIET_MS = 300;

interface Props {
  tab: ShellTab;
  visible: boolean;
  theme: TermTheme;
  fontSize: number;
  fontFamily: string;
  // Scroll-back saved by an earlier page: written before a new shell's output when the tab's
  // session cannot be attached again (the server kept its output otherwise).
  initial: string;
  onOutput: (id: string, data: string) => void;
  // The server's id for the tab's session; undefined once it has gone. attached: an earlier
  // session was taken over again, and its output follows from the server's copy.
  onSession: (id: string, session: string | undefined, attached?: boolean) => void;
  onStatus: (id: string, status: Status) => void;
  // Gives the Shell screen the terminal's text (its lines, oldest first), or null once gone.
  onReader: (id: string, reader: (() => string[]) | null) => void;
  // The user sends a selection to the shell assistant.
  onSendSelection: (text: string) => void;
  // Typed at the prompt once the shell has settled, without Enter; empty for none.
  typed?: string;
  // Changes when the user picks or opens this tab: the terminal then takes the focus. Showing
  // the Shell screen alone does not, so that Ctrl+digit still switches screens.
  focusKey: number;
}

export type Status = 'loading' | 'connecting' | 'open' | 'closed' | 'failed';

function firstFrame(tab: ShellTab): string {
  if (tab.type === 'ssh') {
    // The saved password stays on the server: "***" asks it to use the one saved for this
    // connection, if any (else ssh asks in the terminal).
    const ssh: { name?: string; host: string; port?: number; user?: string; key_path?: string; password?: string } = {
      name: tab.name,
      host: tab.host,
      password: '***',
    };
    if (tab.port) ssh.port = tab.port;
    if (tab.user) ssh.user = tab.user;
    if (tab.key_path) ssh.key_path = tab.key_path;
    return encodeWSMessage(keptMessage(sshMessage(ssh)));
  }
  return encodeWSMessage(keptMessage(shellMessage(tab.shell)));
}

export function TerminalView({
  tab,
  visible,
  theme,
  fontSize,
  fontFamily,
  initial,
  onOutput,
  onSession,
  onStatus,
  onReader,
  onSendSelection,
  focusKey,
  typed = '',
}: Props) {
  const { t } = useUi();
  const host = useRef<HTMLDivElement>(null);
  const handle = useRef<TermHandle | null>(null);
  const socket = useRef<WebSocket | null>(null);
  const [status, setStatus] = useState<Status>('loading');
  const [zoom, setZoom] = useState(0);
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState('');
  const [selection, setSelection] = useState('');
  const onReaderRef = useRef(onReader);
  onReaderRef.current = onReader;
  const searchInput = useRef<HTMLInputElement>(null);
  const wantFocus = useRef(focusKey > 0);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const typedRef = useRef(typed);
  const onOutputRef = useRef(onOutput);
  onOutputRef.current = onOutput;
  const onSessionRef = useRef(onSession);
  onSessionRef.current = onSession;
  const onStatusRef = useRef(onStatus);
  onStatusRef.current = onStatus;
  // The session to attach to on the next connection; the saved scroll-back not yet shown.
  const session = useRef(tab.session);
  const fallback = useRef(initial);
  const toast = useToast();
  const texts = useRef({ closed: '', error: '', gone: '', cut: '', taken: '', copied: () => {}, copyFailed: () => {} });
  texts.current = {
    closed: t('term.closed'),
    error: t('term.error'),
    gone: t('term.sessionGone'),
    cut: t('term.outputCut'),
    taken: t('term.taken'),
    copied: () => toast(t('md.copied')),
    copyFailed: () => toast(t('md.copyFailed'), 'error'),
  };

  // Fits the terminal to its box when it can be measured; returns the size to send.
  const measure = useCallback(() => {
    const h = handle.current;
    const el = host.current;
    if (!h || !el || el.clientWidth === 0 || el.clientHeight === 0) return FALLBACK;
    try {
      if (h.fit.proposeDimensions()) h.fit.fit();
      else return FALLBACK;
    } catch {
      return FALLBACK;
    }
    return { rows: h.term.rows, cols: h.term.cols };
  }, []);

  const sendResize = useCallback(() => {
    const ws = socket.current;
    if (!ws || ws.readyState !== WebSocket.OPEN) return;
    const { rows, cols } = measure();
    ws.send(encodeWSMessage(resizeMessage(rows, cols)));
  }, [measure]);

  const showFallback = useCallback(() => {
    const h = handle.current;
    if (!h || fallback.current === '') return;
    h.term.write(restoredText(fallback.current));
    fallback.current = '';
  }, []);

  const connect = useCallback(() => {
    const h = handle.current;
    if (!h) return;
    const ws = new WebSocket(terminalSocketURL(window.location));
    socket.current = ws;
    setStatus('connecting');
    let failed = false;
    let gone = false;
    let taken = false;
    const attachTo = session.current;
    // Without a session to attach to, the saved scroll-back goes first.
    if (!attachTo) showFallback();
    ws.onopen = () => {
      ws.send(attachTo ? encodeWSMessage(attachMessage(attachTo)) : firstFrame(tab));
      sendResize();
      window.setTimeout(sendResize, SECOND_RESIZE_MS);
      setStatus('open');
    };
    // Frames that arrive before the next paint are written to the terminal in one piece: each
    // write has a cost of its own, and the terminal draws once per animation frame anyway. A
    // hidden page gets no animation frames: a timer flushes there.
    let pending: string[] = [];
    const flush = () => {
      if (pending.length === 0) return;
      const text = pending.length === 1 ? pending[0]! : pending.join('');
      pending = [];
      h.term.write(text);
      onOutputRef.current(tab.id, text);
    };
    // Typed once the shell's start-up output has been quiet for a moment: sent earlier, the
    // terminal would echo it before the line editor starts and the line editor show it again.
    let typeTimer = 0;
    const typeLater = () => {
      if (typedRef.current === '') return;
      window.clearTimeout(typeTimer);
      typeTimer = window.setTimeout(() => {
        if (ws.readyState !== WebSocket.OPEN) return;
        for (const f of encodeInput(typedRef.current)) ws.send(f);
        typedRef.current = '';
      }, TYPE_AFTER_QUIET_MS);
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      typeLater();
      const m = decodeWSMessage(ev.data);
      let text: string;
      if (m.type === 'output') text = m.data;
      else if (m.type === 'error') text = `${RED}Error: ${m.data}${RESET}\r\n`;
      else if (m.type === 'session') {
        session.current = m.data;
        // Attached again: the server's copy of the output replaces the saved one.
        if (attachTo) fallback.current = '';
        onSessionRef.current(tab.id, m.data, !!attachTo);
        return;
      } else if (m.type === 'cut') text = `${DIM}${texts.current.cut}${RESET}\r\n`;
      else if (m.type === 'gone') {
        // Unknown, expired or the server restarted: a fresh shell in this tab.
        gone = true;
        session.current = undefined;
        onSessionRef.current(tab.id, undefined);
        return;
      } else if (m.type === 'taken') {
        taken = true;
        text = `\r\n${DIM}${texts.current.taken}${RESET}\r\n`;
      } else return;
      if (pending.length === 0) {
        if (document.visibilityState === 'visible') requestAnimationFrame(flush);
        else window.setTimeout(flush, 0);
      }
      pending.push(text);
    };
    ws.onerror = () => {
      failed = true;
      h.term.write(`\r\n${RED}${texts.current.error}${RESET}\r\n`);
    };
    ws.onclose = (ev) => {
      if (socket.current === ws) socket.current = null;
      flush();
      if (gone) {
        showFallback();
        h.term.write(`${DIM}${texts.current.gone}${RESET}\r\n`);
        connectRef.current();
        return;
      }
      if (taken) {
        setStatus('closed');
        return;
      }
      // Closed by the server (the shell ended): nothing is left to attach to. A dropped
      // network keeps the id, so that Reconnect finds the same shell.
      if (ev.code === 1000) {
        session.current = undefined;
        onSessionRef.current(tab.id, undefined);
      }
      if (!failed) h.term.write(`\r\n${DIM}${texts.current.closed}${RESET}\r\n`);
      setStatus('closed');
    };
    // The tab's description does not change for the life of the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.id, sendResize, showFallback]);
  const connectRef = useRef(connect);
  connectRef.current = connect;

  useEffect(() => {
    onStatusRef.current(tab.id, status);
  }, [tab.id, status]);

  const reconnect = () => {
    connect();
    handle.current?.term.focus();
  };

  useEffect(() => {
    let disposed = false;
    const disposers: (() => void)[] = [];
    import('../utils/xterm')
      .then((m) => {
        if (disposed || !host.current) return null;
        return m.createTerminal(host.current, { fontSize: zoomedSize(fontSize, zoomRef.current), fontFamily, theme });
      })
      .then((h) => {
        if (!h) return;
        if (disposed) {
          h.term.dispose();
          return;
        }
        handle.current = h;
        host.current!.dataset.renderer = h.renderer;
        const data = h.term.onData((d) => {
          const ws = socket.current;
          if (ws && ws.readyState === WebSocket.OPEN) for (const f of encodeInput(d)) ws.send(f);
        });
        const resize = h.term.onResize(({ rows, cols }) => {
          const ws = socket.current;
          if (ws && ws.readyState === WebSocket.OPEN) ws.send(encodeWSMessage(resizeMessage(rows, cols)));
        });
        const selected = h.term.onSelectionChange(() => setSelection(h.term.getSelection()));
        onReaderRef.current(tab.id, () => {
          const b = h.term.buffer.active;
          const lines: string[] = [];
          for (let i = 0; i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? '');
          return lines;
        });
        const ro = new ResizeObserver(() => {
          if (visibleRef.current) measure();
        });
        ro.observe(host.current!);
        disposers.push(
          () => data.dispose(),
          () => resize.dispose(),
          () => selected.dispose(),
          () => onReaderRef.current(tab.id, null),
          () => ro.disconnect(),
        );
        measure();
        connect();
        if (wantFocus.current && visibleRef.current) h.term.focus();
      })
      .catch(() => {
        if (!disposed) setStatus('failed');
      });
    return () => {
      disposed = true;
      for (const d of disposers) d();
      const ws = socket.current;
      socket.current = null;
      if (ws) {
        ws.onclose = null;
        ws.onerror = null;
        ws.onmessage = null;
        // The tab is going (a reload does not come here): its session ends with it.
        if (ws.readyState === WebSocket.OPEN && session.current) ws.send(encodeWSMessage(closeMessage()));
        ws.close();
      }
      handle.current?.term.dispose();
      handle.current = null;
    };
    // One terminal per tab for the tab's whole life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.id]);

  // The settings apply to the terminal as they change. Effects run before the lazy terminal
  // exists too: status changes once it does, so they run again then.
  useEffect(() => {
    if (handle.current) handle.current.term.options.theme = { ...theme };
  }, [theme, status]);

  useEffect(() => {
    const h = handle.current;
    if (!h) return;
    const size = zoomedSize(fontSize, zoom);
    if (h.term.options.fontSize === size && h.term.options.fontFamily === fontFamily) return;
    h.term.options.fontSize = size;
    h.term.options.fontFamily = fontFamily;
    measure();
  }, [fontSize, fontFamily, zoom, measure, status]);

  useEffect(() => {
    if (!visible) return;
    const id = requestAnimationFrame(() => measure());
    return () => cancelAnimationFrame(id);
  }, [visible, measure, status]);

  useEffect(() => {
    if (focusKey === 0) return;
    wantFocus.current = true;
    const id = requestAnimationFrame(() => {
      if (visibleRef.current) handle.current?.term.focus();
    });
    return () => cancelAnimationFrame(id);
  }, [focusKey]);

  // The shortcuts of the terminal: copy, paste, search and zoom.
  useEffect(() => {
    const h = handle.current;
    if (!h) return;
    h.term.attachCustomKeyEventHandler((e) => {
      if (e.type !== 'keydown' || !(e.ctrlKey || e.metaKey) || e.altKey) return true;
      const stop = () => {
        e.preventDefault();
        return false;
      };
      if (e.shiftKey && e.code === 'KeyC') {
        const sel = h.term.getSelection();
        if (sel && !navigator.clipboard) texts.current.copyFailed();
        else if (sel) navigator.clipboard.writeText(sel).then(texts.current.copied, texts.current.copyFailed);
        return stop();
      }
      if (e.shiftKey && e.code === 'KeyV') {
        navigator.clipboard?.readText().then(
          (text) => h.term.paste(text),
          () => {},
        );
        return stop();
      }
      if (e.shiftKey && e.code === 'KeyF') {
        setSearching(true);
        searchInput.current?.focus();
        return stop();
      }
      if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') {
        setZoom((z) => clampZoom(z + 1));
        return stop();
      }
      if (e.key === '-' || e.code === 'NumpadSubtract') {
        setZoom((z) => clampZoom(z - 1));
        return stop();
      }
      if (!e.shiftKey && (e.key === '0' || e.code === 'Digit0' || e.code === 'Numpad0')) {
        setZoom(0);
        return stop();
      }
      return true;
    });
  }, [status]);

  const closeSearch = () => {
    setSearching(false);
    handle.current?.search.clearDecorations();
    handle.current?.term.focus();
  };

  const onSearchKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    const s = handle.current?.search;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeSearch();
    } else if (e.key === 'Enter' && s && query) {
      e.preventDefault();
      if (e.shiftKey) s.findPrevious(query);
      else s.findNext(query);
    }
  };

  return (
    <div className="term" data-tab-id={tab.id} data-status={status} hidden={!visible}>
      <div className="term-host" ref={host} style={{ background: theme.background }} />
      {searching && (
        <div className="term-search">
          <input
            ref={searchInput}
            autoFocus
            value={query}
            placeholder={t('term.search')}
            aria-label={t('term.search')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onSearchKey}
          />
          <button type="button" className="btn btn-small" onClick={closeSearch} aria-label={t('common.close')}>
            ×
          </button>
        </div>
      )}
      {selection.trim() !== '' && (
        <button
          type="button"
          className="btn btn-small term-send"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => onSendSelection(selection)}
        >
          {t('term.sendToAssistant')}
        </button>
      )}
      {status === 'closed' && (
        <button type="button" className="btn btn-small term-reconnect" onClick={reconnect}>
          {t('term.reconnect')}
        </button>
      )}
      {status === 'failed' && <p className="term-failed">{t('term.loadFailed')}</p>}
    </div>
  );
}
