// The terminal tabs kept in browser storage (`orvex_shell_tabs`) and their scroll-back
// (`orvex_terminal_buffers`).

import { isSessionId } from '../../../lib/api/terminal';

export const TABS_KEY = 'orvex_shell_tabs';
export const BUFFERS_KEY = 'orvex_terminal_buffers';
export const MAX_TABS = 7;
// Scroll-back kept per tab, in characters of terminal output (the newest are kept).
export const MAX_BUFFER = 200_000;

export interface ShellTab {
  id: string;
  name: string;
  type: 'local' | 'ssh';
  // For a local tab, the data of its "shell" first frame: empty for the default shell.
  shell: string;
  host: string;
  port: number;
  user: string;
  key_path: string;
  // The server's id for the tab's session, once it gave one: a reload attaches to it again.
  session?: string;
}

let counter = 0;

export function newTabId(): string {
  counter += 1;
  return `t${Date.now().toString(36)}${counter.toString(36)}${Math.floor(Math.random() * 1e6).toString(36)}`;
}

export function localTab(name: string, shell = ''): ShellTab {
  return { id: newTabId(), name, type: 'local', shell, host: '', port: 0, user: '', key_path: '' };
}

function readTab(v: unknown): ShellTab | null {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const text = (k: string): string | null => {
    const x = o[k];
    if (x === undefined || x === null) return '';
    return typeof x === 'string' && x.length <= 4096 ? x : null;
  };
  const id = text('id');
  const name = text('name');
  const shell = text('shell');
  const host = text('host');
  const user = text('user');
  const keyPath = text('key_path');
  if (!id || name === null || shell === null || host === null || user === null || keyPath === null) return null;
  if (o.type !== 'local' && o.type !== 'ssh') return null;
  const port = o.port === undefined || o.port === null ? 0 : o.port;
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 0 || port > 65535) return null;
  if (o.type === 'ssh' && host === '') return null;
  const tab: ShellTab = { id, name, type: o.type, shell, host, port, user, key_path: keyPath };
  // An id of another form is dropped (the tab then starts a new shell), not the tab.
  if (isSessionId(o.session)) tab.session = o.session;
  return tab;
}

// The saved tabs, or null when they must be discarded: missing, not JSON, not a list, empty,
// more than MAX_TABS, an entry that is not a tab, or two tabs with one id.
export function parseSavedTabs(raw: string | null): ShellTab[] | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!Array.isArray(v) || v.length === 0 || v.length > MAX_TABS) return null;
  const tabs: ShellTab[] = [];
  const ids = new Set<string>();
  for (const item of v) {
    const tab = readTab(item);
    if (!tab || ids.has(tab.id)) return null;
    ids.add(tab.id);
    tabs.push(tab);
  }
  return tabs;
}

// The saved scroll-back per tab id; anything that is not text is dropped.
export function parseSavedBuffers(raw: string | null): Record<string, string> {
  if (raw === null) return {};
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return {};
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
  const out: Record<string, string> = {};
  for (const [k, x] of Object.entries(v)) {
    if (typeof x === 'string') out[k] = x.length > MAX_BUFFER ? x.slice(-MAX_BUFFER) : x;
  }
  return out;
}

// A tab's scroll-back: the newest `max` characters of its output. Output arrives in many small
// frames, so they are kept as a list and joined only now and then.
export class Scrollback {
  private chunks: string[];
  private size: number;

  constructor(
    initial = '',
    private readonly max = MAX_BUFFER,
  ) {
    this.chunks = initial === '' ? [] : [initial];
    this.size = initial.length;
    if (this.size > max) this.compact();
  }

  append(data: string): void {
    if (data === '') return;
    this.chunks.push(data);
    this.size += data.length;
    if (this.size > 2 * this.max) this.compact();
  }

  text(): string {
    if (this.size > this.max || this.chunks.length > 1) this.compact();
    return this.chunks[0] ?? '';
  }

  private compact(): void {
    const all = this.chunks.join('');
    const kept = all.length > this.max ? all.slice(all.length - this.max) : all;
    this.chunks = kept === '' ? [] : [kept];
    this.size = kept.length;
  }
}

// Saved scroll-back ends where its shell left the cursor (often after a prompt): what follows
// starts on a line of its own, in the default colours.
export function restoredText(initial: string): string {
  if (initial === '') return '';
  const tail = initial.endsWith('\r\n') ? '' : initial.endsWith('\n') ? '\r' : '\r\n';
  return `${initial}\x1b[0m${tail}`;
}
