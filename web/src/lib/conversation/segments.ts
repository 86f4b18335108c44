// An assistant answer as the feed shows it: text and tool segments in the order they came.
// While a turn streams, TurnBuilder gathers its events; the message then kept in the feed
// carries, when tools were called, a JSON text with `segments`, `content`, `tool_calls` and
// `tool_results`. parseAnswer reads that form back, the server's stored form (the same
// without `segments`) and plain text, and never fails on a damaged one.

import type { ToolCallEvent, ToolResultEvent } from '../api/stream';

export interface TextSegment {
  type: 'text';
  text: string;
}

export interface ToolSegment {
  type: 'tool';
  tool_call_id: string;
  name: string;
  args: string;
  // Absent while the tool runs.
  result?: string;
  is_error?: boolean;
  // The command needed a password that the server does not have.
  sudo_blocked?: boolean;
  command?: string;
  // Stored images of the result (an MCP tool's).
  images?: string[];
}

export type Segment = TextSegment | ToolSegment;

// The records of the server's stored form.
export interface ToolCallRecord {
  tool_call_id: string;
  name: string;
  args: string;
}

export interface ToolResultRecord extends ToolCallRecord {
  result: string;
  is_error: boolean;
}

export interface StoredAnswer {
  segments: Segment[];
  content: string;
  tool_calls: ToolCallRecord[];
  tool_results: ToolResultRecord[];
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export class TurnBuilder {
  private readonly segs: Segment[] = [];
  private readonly calls: ToolCallRecord[] = [];
  private readonly results: ToolResultRecord[] = [];

  content(text: string): void {
    if (text === '') return;
    const last = this.segs[this.segs.length - 1];
    if (last?.type === 'text') this.segs[this.segs.length - 1] = { type: 'text', text: last.text + text };
    else this.segs.push({ type: 'text', text });
  }

  toolCall(ev: ToolCallEvent): void {
    const call = { tool_call_id: str(ev.tool_call_id), name: str(ev.name), args: str(ev.args) };
    this.calls.push(call);
    this.segs.push({ type: 'tool', ...call });
  }

  // Fills the open block of the same call id; a result without its call gets a block of its own.
  toolResult(ev: ToolResultEvent): ToolSegment {
    const id = str(ev.tool_call_id);
    let at = -1;
    for (let i = this.segs.length - 1; i >= 0; i--) {
      const s = this.segs[i]!;
      if (s.type === 'tool' && s.tool_call_id === id && s.result === undefined) {
        at = i;
        break;
      }
    }
    const open = at >= 0 ? (this.segs[at] as ToolSegment) : { type: 'tool' as const, tool_call_id: id, name: '', args: '' };
    const filled: ToolSegment = { ...open, result: str(ev.content), is_error: ev.is_error === true };
    if (ev.sudo_blocked === 'true' || (ev.sudo_blocked as unknown) === true) {
      filled.sudo_blocked = true;
      filled.command = str(ev.command);
    }
    const images = str(ev.images).split('\n').filter((n) => n !== '');
    if (images.length > 0) filled.images = images;
    if (at >= 0) this.segs[at] = filled;
    else this.segs.push(filled);
    this.results.push({
      tool_call_id: id,
      name: filled.name,
      args: filled.args,
      result: filled.result ?? '',
      is_error: filled.is_error ?? false,
    });
    return filled;
  }

  segments(): Segment[] {
    return this.segs.slice();
  }

  hasTools(): boolean {
    return this.calls.length > 0 || this.results.length > 0;
  }

  // The final answer: the text after the last tool block.
  finalText(): string {
    const last = this.segs[this.segs.length - 1];
    return last?.type === 'text' ? last.text : '';
  }

  stored(): StoredAnswer {
    return {
      segments: this.segments(),
      content: this.finalText(),
      tool_calls: this.calls.slice(),
      tool_results: this.results.slice(),
    };
  }

  // The content of the message kept in the feed: the JSON form when tools were called, else
  // the text.
  message(): string {
    if (!this.hasTools()) return this.segs.map((s) => (s.type === 'text' ? s.text : '')).join('');
    return JSON.stringify(this.stored());
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function readSegment(v: unknown): Segment | null {
  if (!isObject(v)) return null;
  if (v.type === 'text') return typeof v.text === 'string' ? { type: 'text', text: v.text } : null;
  if (v.type !== 'tool' || typeof v.name !== 'string') return null;
  const seg: ToolSegment = { type: 'tool', tool_call_id: str(v.tool_call_id), name: v.name, args: str(v.args) };
  if (typeof v.result === 'string') {
    seg.result = v.result;
    seg.is_error = v.is_error === true;
  }
  if (v.sudo_blocked === true) {
    seg.sudo_blocked = true;
    seg.command = str(v.command);
  }
  return seg;
}

// Tool blocks from the server's form: each call with the first result of its id, then the
// results whose call is missing.
function segmentsFromRecords(calls: unknown, results: unknown): ToolSegment[] {
  const rs = (Array.isArray(results) ? results : []).filter(isObject);
  const used = new Set<number>();
  const out: ToolSegment[] = [];
  for (const c of Array.isArray(calls) ? calls : []) {
    if (!isObject(c)) continue;
    const seg: ToolSegment = { type: 'tool', tool_call_id: str(c.tool_call_id), name: str(c.name), args: str(c.args) };
    const i = rs.findIndex((r, n) => !used.has(n) && str(r.tool_call_id) === seg.tool_call_id);
    if (i >= 0) {
      used.add(i);
      seg.result = str(rs[i]!.result);
      seg.is_error = rs[i]!.is_error === true;
    }
    out.push(seg);
  }
  rs.forEach((r, n) => {
    if (used.has(n)) return;
    out.push({
      type: 'tool',
      tool_call_id: str(r.tool_call_id),
      name: str(r.name),
      args: str(r.args),
      result: str(r.result),
      is_error: r.is_error === true,
    });
  });
  return out;
}

// Whether a stored answer is the server's form of a stopped turn.
export function isStoppedAnswer(content: string): boolean {
  if (!content.trimStart().startsWith('{')) return false;
  try {
    const v: unknown = JSON.parse(content);
    return isObject(v) && v.stopped === true;
  } catch {
    return false;
  }
}

// Whether a stored answer is the server's form of a turn whose provider stream broke midway.
export function isInterruptedAnswer(content: string): boolean {
  if (!content.trimStart().startsWith('{')) return false;
  try {
    const v: unknown = JSON.parse(content);
    return isObject(v) && v.interrupted === true;
  } catch {
    return false;
  }
}

// The segments to show for an assistant message's content.
export function parseAnswer(content: string): Segment[] {
  const plain: Segment[] = content === '' ? [] : [{ type: 'text', text: content }];
  const t = content.trimStart();
  if (!t.startsWith('{')) return plain;
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch {
    return plain;
  }
  if (!isObject(v)) return plain;
  if (Array.isArray(v.segments)) {
    const segs = v.segments.map(readSegment).filter((s): s is Segment => s !== null);
    if (segs.length > 0) return segs;
  }
  if (!('content' in v) && !('tool_calls' in v) && !('tool_results' in v)) return plain;
  const segs: Segment[] = segmentsFromRecords(v.tool_calls, v.tool_results);
  const text = str(v.content);
  if (text !== '') segs.push({ type: 'text', text });
  // Nothing usable in it: show what was stored rather than an empty answer.
  return segs.length > 0 ? segs : plain;
}
