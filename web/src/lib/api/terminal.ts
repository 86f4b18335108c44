// The terminal: the one-shot run (/api/terminal), the saved connections
// (/api/terminal/sessions) from terminal_handlers.cpp, and the WebSocket with its frames,
// mirroring src/terminal/protocol.h: the same names, one definition per side.

import { apiURL, request, type StatusOk } from './client';
import type { SSHConnection } from './system';

export type { SSHConnection };

// Limits

// Largest frame the server reads; a bigger one ends the connection.
export const TERMINAL_READ_LIMIT = 1048576;
// Most bytes of shell output in one "output" frame (before JSON escaping).
export const TERMINAL_OUTPUT_FRAME = 4096;
// The one-shot run ends after this many seconds.
export const TERMINAL_RUN_LIMIT_SECONDS = 300;
// Rows and cols travel as 16-bit unsigned numbers.
const SIZE_MAX = 0xffff;

// Frames

// From the browser: "shell" or "ssh" first, then "input" and "resize". From the server:
// "output" and "error" (the error frame's data is the reason, and the socket closes).
//
// Sessions that outlive their socket: a first frame with session SESSION_NEW starts one and
// gets "session" (its id) before any output; a first frame "attach" with the id as data takes
// it over again and gets "session", "cut" (the count of bytes dropped, when output was lost),
// what the server kept of its output, then live output. "gone": the id is of another form,
// unknown or expired (the socket closes); "taken": another tab attached to this session (the
// socket closes). "close" from the browser ends the session at once (the tab was closed).
export type WSMessageType =
  | 'shell'
  | 'ssh'
  | 'input'
  | 'resize'
  | 'output'
  | 'error'
  | 'attach'
  | 'close'
  | 'session'
  | 'cut'
  | 'gone'
  | 'taken';

export const SESSION_NEW = 'new';
// Session ids are this many lowercase hex digits.
export const SESSION_ID_LENGTH = 32;

// One frame in either direction; rows and cols are left out when 0, session when empty.
export interface WSMessage {
  type: WSMessageType | (string & {});
  data: string;
  rows?: number;
  cols?: number;
  session?: string;
}

// The settings of an "ssh" first frame; port 0 or absent means 22. Without sshpass on the
// host, a password is asked for in the terminal.
export interface SSHSettings {
  name?: string; // the saved connection's, so that the server can find its password
  host: string;
  port?: number;
  user?: string;
  key_path?: string;
  password?: string;
}

// A size as the server takes it: a whole number in 0..65535 (0 when unknown).
function sizeField(n: number | undefined): number {
  if (n === undefined || !Number.isFinite(n)) return 0;
  return Math.min(SIZE_MAX, Math.max(0, Math.trunc(n)));
}

// Writes a frame with the server's key order; rows and cols are left out when 0. A size the
// server would refuse (a fraction, a negative number) is made whole and bounded instead, so
// that the frame is not dropped.
export function encodeWSMessage(m: WSMessage): string {
  const out: { type: string; data: string; rows?: number; cols?: number; session?: string } = {
    type: m.type,
    data: m.data,
  };
  const rows = sizeField(m.rows);
  const cols = sizeField(m.cols);
  if (rows !== 0) out.rows = rows;
  if (cols !== 0) out.cols = cols;
  if (m.session) out.session = m.session;
  return JSON.stringify(out);
}

function isSize(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= SIZE_MAX;
}

// Reads a frame from the server. Fields follow the server's decoder (absent or null is
// empty); text that is not a frame (not JSON, not an object, a field of the wrong type) is
// shell output written as it is.
export function decodeWSMessage(text: string): WSMessage {
  const raw: WSMessage = { type: 'output', data: text };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return raw;
  }
  if (v === null) return { type: '', data: '' };
  if (typeof v !== 'object' || Array.isArray(v)) return raw;
  const o = v as Record<string, unknown>;
  const str = (x: unknown) => x === undefined || x === null || typeof x === 'string';
  const size = (x: unknown) => x === undefined || x === null || isSize(x);
  if (!str(o.type) || !str(o.data) || !size(o.rows) || !size(o.cols) || !str(o.session)) return raw;
  const m: WSMessage = { type: (o.type as string | null) ?? '', data: (o.data as string | null) ?? '' };
  if (isSize(o.rows) && o.rows !== 0) m.rows = o.rows;
  if (isSize(o.cols) && o.cols !== 0) m.cols = o.cols;
  if (typeof o.session === 'string' && o.session !== '') m.session = o.session;
  return m;
}

export function isSessionId(v: unknown): v is string {
  return typeof v === 'string' && v.length === SESSION_ID_LENGTH && /^[0-9a-f]+$/.test(v);
}

// First frames. An empty shell is the host's default shell; "wsl -d <name>" a WSL
// distribution.
export const shellMessage = (shell: string): WSMessage => ({ type: 'shell', data: shell });

export const sshMessage = (ssh: SSHSettings): WSMessage => ({ type: 'ssh', data: JSON.stringify(ssh) });

// Asks the first frame m for a session that outlives the socket.
export const keptMessage = (m: WSMessage): WSMessage => ({ ...m, session: SESSION_NEW });

export const attachMessage = (id: string): WSMessage => ({ type: 'attach', data: id });

export const closeMessage = (): WSMessage => ({ type: 'close', data: '' });

export const resizeMessage = (rows: number, cols: number): WSMessage => ({
  type: 'resize',
  data: '',
  rows,
  cols,
});

// The "input" frames of typed or pasted text, each within TERMINAL_READ_LIMIT once encoded:
// a paste of any size goes through in order instead of ending the connection. A character
// is never cut in two.
export function encodeInput(data: string, limit = TERMINAL_READ_LIMIT): string[] {
  const frames: string[] = [];
  if (data === '') return frames;
  const enc = new TextEncoder();
  const fits = (frame: string) => frame.length <= limit && enc.encode(frame).length <= limit;
  const add = (part: string) => {
    const frame = encodeWSMessage({ type: 'input', data: part });
    if (fits(frame) || part.length <= 2) {
      frames.push(frame);
      return;
    }
    let mid = part.length >> 1;
    // Not between the two halves of a surrogate pair.
    const c = part.charCodeAt(mid);
    if (c >= 0xdc00 && c <= 0xdfff) mid++;
    add(part.slice(0, mid));
    add(part.slice(mid));
  };
  add(data);
  return frames;
}

// The socket's address on the page's own host (the server accepts local origins only).
export function terminalSocketURL(location: { protocol: string; host: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${apiURL('/ws/terminal')}`;
}

// One-shot run and saved connections

export interface TerminalRun {
  // stdout and stderr as written, interleaved.
  output: string;
  // "exit status 2", a start failure or the time limit.
  error?: string;
}

// A local shell to offer: the default shell, WSL and its distributions, PowerShell, cmd.
export interface TerminalEntry {
  type: 'local';
  name: string;
  shell: string; // the data of a "shell" first frame
}

export interface TerminalSessions {
  ssh: SSHConnection[];
  system: TerminalEntry[];
}

// Runs the command with the host's default shell (`<shell> -c`).
export const runCommand = (command: string, cwd?: string, signal?: AbortSignal) =>
  request<TerminalRun>('/terminal', { body: cwd === undefined ? { command } : { command, cwd }, signal });

export const terminalSessions = (signal?: AbortSignal) =>
  request<TerminalSessions>('/terminal/sessions', { signal });

// Adds the connection or replaces the one of the same name; port 0 becomes 22, and a
// password of "***" keeps the stored one.
export const saveSSHConnection = (conn: SSHConnection, signal?: AbortSignal) =>
  request<StatusOk>('/terminal/sessions', { body: conn, signal });

export const deleteSSHConnection = (name: string, signal?: AbortSignal) =>
  request<StatusOk>(`/terminal/sessions/${encodeURIComponent(name)}`, { method: 'DELETE', signal });
