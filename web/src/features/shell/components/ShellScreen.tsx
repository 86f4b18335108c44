// Terminal tabs (local shells, WSL, SSH) with the shell assistant and the system analysis.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { configQuery } from '../../../lib/api/system';
import type { SSHConnection } from '../../../lib/api/terminal';
import { readStored, writeStored } from '../../../lib/prefs';
import { onShellCommand, takeShellCommand } from '../../../lib/shellHandoff';
import type { ScreenProps } from '../../../lib/screen';
import { DEFAULT_FONT_SIZE, FONT_FAMILY, terminalTheme } from '../../../lib/terminalThemes';
import { useUi } from '../../../lib/ui';
import { sessionsQuery } from '../api/queries';
import {
  BUFFERS_KEY,
  localTab,
  MAX_TABS,
  newTabId,
  parseSavedBuffers,
  parseSavedTabs,
  Scrollback,
  TABS_KEY,
  type ShellTab,
} from '../utils/tabs';
import { AnalysisPanel } from './AnalysisPanel';
import { ShellAssistant } from './ShellAssistant';
import { SSHConnections } from './SSHConnections';
import { TerminalView, type Status as TermStatus } from './TerminalView';
import './ShellScreen.css';

const SAVE_BUFFERS_MS = 1000;

const NO_SESSIONS = { ssh: [], system: [] };

// A font size from the settings that a terminal can use.
const validFontSize = (size: unknown) => (typeof size === 'number' && size >= 6 && size <= 40 ? size : null);

interface Start {
  tabs: ShellTab[];
  buffers: Record<string, string>;
  // Saved tabs existed but could not be used.
  discarded: boolean;
}

function loadStart(name: string): Start {
  const raw = readStored(TABS_KEY);
  const saved = parseSavedTabs(raw);
  const tabs = saved ?? [localTab(name)];
  const all = parseSavedBuffers(readStored(BUFFERS_KEY));
  const buffers: Record<string, string> = {};
  for (const tab of tabs) if (all[tab.id]) buffers[tab.id] = all[tab.id]!;
  return { tabs, buffers, discarded: raw !== null && saved === null };
}

// Nothing starts (no terminal, no request) until the screen is first shown.
export function ShellScreen({ active }: ScreenProps) {
  const { t, server } = useUi();
  const [start] = useState(() => loadStart(t('shell.tabName', { n: 1 })));
  const [tabs, setTabs] = useState<ShellTab[]>(start.tabs);
  const [current, setCurrent] = useState<string | null>(start.tabs[0]?.id ?? null);
  const [message, setMessage] = useState<string | null>(start.discarded ? t('shell.tabsDiscarded') : null);
  const [menu, setMenu] = useState(false);
  const [sshOpen, setSshOpen] = useState(false);
  const [side, setSide] = useState<'assistant' | 'analysis'>('assistant');
  const [statuses, setStatuses] = useState<Record<string, TermStatus>>({});
  // Each terminal's text, for the assistant; a selection sent to it.
  const readers = useRef<Record<string, () => string[]>>({});
  const [quote, setQuote] = useState<{ text: string; n: number } | null>(null);
  const currentRef = useRef(current);
  currentRef.current = current;
  const onReader = useCallback((id: string, reader: (() => string[]) | null) => {
    if (reader) readers.current[id] = reader;
    else delete readers.current[id];
  }, []);
  const readTerminal = useCallback(() => {
    const id = currentRef.current;
    return id ? (readers.current[id]?.() ?? null) : null;
  }, []);
  const onSendSelection = useCallback((text: string) => {
    setSide('assistant');
    setQuote((q) => ({ text, n: (q?.n ?? 0) + 1 }));
  }, []);
  const sessions = useQuery(sessionsQuery).data ?? NO_SESSIONS;
  const terminal = useQuery(configQuery).data?.terminal;
  const fontSize = validFontSize(terminal?.font_size) ?? DEFAULT_FONT_SIZE;
  const family = typeof terminal?.font_family === 'string' ? terminal.font_family.trim() : '';
  const fontFamily = family ? `'${family.replace(/'/g, '')}', ${FONT_FAMILY}` : FONT_FAMILY;
  // The settings may have changed elsewhere (another screen, the command line): read them
  // again each time the screen comes back.
  const client = useQueryClient();
  const shown = useRef(false);
  useEffect(() => {
    if (!active) return;
    if (shown.current) void client.invalidateQueries({ queryKey: configQuery.queryKey });
    shown.current = true;
  }, [active, client]);
  // The new-terminal button: the SSH dialog opened from its menu gives the focus back to it,
  // the menu being gone by then.
  const addButton = useRef<HTMLButtonElement>(null);
  const buffers = useRef<Record<string, Scrollback>>(
    Object.fromEntries(Object.entries(start.buffers).map(([id, text]) => [id, new Scrollback(text)])),
  );
  const initial = useRef<Record<string, string>>({ ...start.buffers });
  const saveTimer = useRef(0);
  // Bumped when the user picks or opens a tab, which then takes the focus.
  const [focus, setFocus] = useState<{ id: string | null; n: number }>({ id: null, n: 0 });
  const pick = (id: string) => {
    setCurrent(id);
    setFocus((f) => ({ id, n: f.n + 1 }));
  };

  useEffect(() => {
    writeStored(TABS_KEY, JSON.stringify(tabs));
  }, [tabs]);

  const saveBuffers = useCallback(() => {
    window.clearTimeout(saveTimer.current);
    saveTimer.current = 0;
    const all: Record<string, string> = {};
    for (const [k, v] of Object.entries(buffers.current)) all[k] = v.text();
    if (writeStored(BUFFERS_KEY, JSON.stringify(all))) return;
    // Storage full: keep the newest part of each buffer, else nothing.
    const small: Record<string, string> = {};
    for (const [k, v] of Object.entries(all)) small[k] = v.slice(-20_000);
    if (!writeStored(BUFFERS_KEY, JSON.stringify(small))) writeStored(BUFFERS_KEY, null);
  }, []);

  useEffect(() => {
    const onHide = () => saveBuffers();
    window.addEventListener('pagehide', onHide);
    return () => {
      window.removeEventListener('pagehide', onHide);
      saveBuffers();
    };
  }, [saveBuffers]);

  const onOutput = useCallback(
    (id: string, data: string) => {
      (buffers.current[id] ??= new Scrollback()).append(data);
      if (!saveTimer.current) saveTimer.current = window.setTimeout(saveBuffers, SAVE_BUFFERS_MS);
    },
    [saveBuffers],
  );

  const onSession = useCallback((id: string, session: string | undefined, attached?: boolean) => {
    // The server sends what it kept of the output again: the saved copy starts over from it.
    if (attached) buffers.current[id] = new Scrollback();
    setTabs((xs) =>
      xs.map((x) => {
        if (x.id !== id || x.session === session) return x;
        const { session: _old, ...rest } = x;
        return session ? { ...rest, session } : rest;
      }),
    );
  }, []);

  const onStatus = useCallback((id: string, status: TermStatus) => {
    setStatuses((s) => (s[id] === status ? s : { ...s, [id]: status }));
  }, []);

  const open = (tab: Omit<ShellTab, 'id'>): string | null => {
    setMenu(false);
    if (tabs.length >= MAX_TABS) {
      setMessage(t('shell.maxTabs'));
      return null;
    }
    let name = tab.name;
    for (let n = 2; tabs.some((x) => x.name === name); n++) name = `${tab.name} (${n})`;
    const next = { ...tab, name, id: newTabId() };
    setTabs((xs) => [...xs, next]);
    pick(next.id);
    setMessage(null);
    return next.id;
  };

  const openLocal = (name: string, shell = '') => {
    const { id: _id, ...rest } = localTab(name, shell);
    open(rest);
  };

  const openSSH = (c: SSHConnection) => {
    setSshOpen(false);
    open({ name: c.name, type: 'ssh', shell: '', host: c.host, port: c.port || 0, user: c.user ?? '', key_path: c.key_path ?? '' });
  };

  const closeTab = (id: string) => {
    const i = tabs.findIndex((x) => x.id === id);
    const next = tabs.filter((x) => x.id !== id);
    setTabs(next);
    if (current === id) setCurrent(next[Math.min(i, next.length - 1)]?.id ?? null);
    delete buffers.current[id];
    delete initial.current[id];
    saveBuffers();
    setMessage(null);
  };

  const nextName = () => t('shell.tabName', { n: tabs.length + 1 });

  // A command handed over from another screen: a new local tab with it typed. Kept out of the
  // saved tabs, so that a reload does not type it again.
  const typed = useRef<Record<string, string>>({});
  const takeHandoff = useRef(() => {});
  takeHandoff.current = () => {
    const command = takeShellCommand();
    if (command === null) return;
    const { id: _id, ...rest } = localTab(nextName());
    const id = open(rest);
    if (id) typed.current[id] = command;
  };
  useEffect(() => {
    takeHandoff.current();
    return onShellCommand(() => takeHandoff.current());
  }, []);
  const themeKey = terminal?.theme;
  const theme = useMemo(() => terminalTheme(themeKey === 'system' ? 'default' : themeKey), [themeKey]);

  return (
    <div className="shell">
      <div className="shell-main">
        {/* A group of buttons rather than a tab list: each tab has its close button beside it. */}
        <div className="term-tabs" role="group" aria-label={t('shell.terminals')}>
          {/* Only the tabs scroll: "+" and the message stay in view beside them. */}
          <div className="term-tab-list">
          {tabs.map((tab) => (
            <div
              key={tab.id}
              className="term-tab"
              data-selected={tab.id === current}
              data-tab-id={tab.id}
              data-status={statuses[tab.id] ?? 'loading'}
            >
              <button type="button" aria-current={tab.id === current || undefined} className="term-tab-name" onClick={() => pick(tab.id)}>
                <span className={`term-kind term-kind-${tab.type}`} aria-hidden="true" />
                {server(tab.name)}
              </button>
              <button type="button" className="term-tab-close" aria-label={t('shell.closeTab', { name: server(tab.name) })} onClick={() => closeTab(tab.id)}>
                ×
              </button>
            </div>
          ))}
          </div>
          <div className="term-new">
            <button
              ref={addButton}
              type="button"
              className="btn btn-small term-add"
              aria-label={t('shell.newTab')}
              title={t('shell.newTab')}
              aria-expanded={menu}
              onClick={() => {
                if (tabs.length >= MAX_TABS) {
                  setMessage(t('shell.maxTabs'));
                  setMenu(false);
                } else setMenu((m) => !m);
              }}
            >
              +
            </button>
            {menu && (
              <ul className="menu" role="menu">
                {sessions.system.length === 0 && (
                  <li role="none">
                    <button type="button" role="menuitem" onClick={() => openLocal(nextName())}>
                      {t('shell.defaultShell')}
                    </button>
                  </li>
                )}
                {sessions.system
                  .filter((s) => s && typeof s.name === 'string')
                  .map((s) => (
                    <li key={`sys-${s.name}`} role="none">
                      <button type="button" role="menuitem" onClick={() => openLocal(s.name, s.shell ?? '')}>
                        {server(s.name)}
                      </button>
                    </li>
                  ))}
                {sessions.ssh.map((c) => (
                  <li key={`ssh-${c.name}`} role="none">
                    <button type="button" role="menuitem" onClick={() => openSSH(c)}>
                      SSH · {c.name}
                    </button>
                  </li>
                ))}
                <li className="menu-sep" role="none">
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      addButton.current?.focus();
                      setMenu(false);
                      setSshOpen(true);
                    }}
                  >
                    {t('shell.manageSSH')}
                  </button>
                </li>
              </ul>
            )}
          </div>
          {message && (
            <span className="term-message" role="status">
              {message}
            </span>
          )}
        </div>
        <div className="term-area">
          {tabs.length === 0 && (
            <div className="term-empty">
              <p>{t('shell.noTabs')}</p>
              <button type="button" className="btn btn-primary" onClick={() => openLocal(nextName())}>
                {t('shell.defaultShell')}
              </button>
            </div>
          )}
          {tabs.map((tab) => (
            <TerminalView
              key={tab.id}
              tab={tab}
              visible={active && tab.id === current}
              theme={theme}
              fontSize={fontSize}
              fontFamily={fontFamily}
              initial={initial.current[tab.id] ?? ''}
              typed={typed.current[tab.id] ?? ''}
              onOutput={onOutput}
              onSession={onSession}
              onStatus={onStatus}
              onReader={onReader}
              onSendSelection={onSendSelection}
              focusKey={focus.id === tab.id ? focus.n : 0}
            />
          ))}
        </div>
      </div>
      <aside className="shell-side">
        <div className="side-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={side === 'assistant'} onClick={() => setSide('assistant')}>
            {t('shell.assistant')}
          </button>
          <button type="button" role="tab" aria-selected={side === 'analysis'} onClick={() => setSide('analysis')}>
            {t('shell.analysis')}
          </button>
        </div>
        <div className="side-body" hidden={side !== 'assistant'}>
          <ShellAssistant readTerminal={readTerminal} quote={quote} />
        </div>
        <div className="side-body" hidden={side !== 'analysis'}>
          <AnalysisPanel />
        </div>
      </aside>
      {sshOpen && (
        <SSHConnections connections={sessions.ssh} onOpen={openSSH} onClose={() => setSshOpen(false)} />
      )}
    </div>
  );
}
