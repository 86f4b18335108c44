// What the Tests screen reads out of the bridge's answers: which page is shown, and the
// results of the actions sent by hand through the `browser_test` tool.

import type { BrowserSession } from '../../../lib/api/browsertest';
import type { ToolCallAnswer } from '../../../lib/api/tools';

// The page shown: the one chosen while it is still connected, else the page connected last,
// which is also the one the tool drives when no session id is given.
export function pickSession(sessions: readonly BrowserSession[], chosen: string | null): BrowserSession | null {
  if (chosen !== null) {
    const found = sessions.find((s) => s.id === chosen);
    if (found) return found;
  }
  let latest: BrowserSession | null = null;
  let latestAt = -Infinity;
  for (const s of sessions) {
    const at = Date.parse(s.connected_at);
    // Times the server wrote are never unreadable; an unreadable one still ranks below any other.
    const rank = Number.isNaN(at) ? -Infinity : at;
    if (latest === null || rank > latestAt) {
      latest = s;
      latestAt = rank;
    }
  }
  return latest;
}

export interface Clickable {
  tag: string;
  selector: string;
  text: string;
  label: string;
  type: string;
  disabled: boolean;
  index: number;
}

// The outcome of one action sent to the page: the tool's error text, or the page's reply.
export type ActionOutcome = { ok: false; error: string } | { ok: true; reply: unknown; url: string };

export function actionOutcome(answer: ToolCallAnswer): ActionOutcome {
  if (!answer.success || !answer.result) return { ok: false, error: answer.error || 'tool call failed' };
  const { content, is_error } = answer.result;
  if (is_error) return { ok: false, error: content };
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return { ok: false, error: content };
  }
  if (!parsed || typeof parsed !== 'object') return { ok: false, error: content };
  const result = parsed as { reply?: unknown; current_url?: unknown };
  const reply = result.reply ?? null;
  // A page's own refusal ({ok: false, error}) is a failed action too.
  if (reply && typeof reply === 'object' && (reply as { ok?: unknown }).ok === false) {
    const error = (reply as { error?: unknown }).error;
    return { ok: false, error: typeof error === 'string' && error !== '' ? error : content };
  }
  return { ok: true, reply, url: typeof result.current_url === 'string' ? result.current_url : '' };
}

// The list_clickables reply as a list; entries of another shape are left out.
export function clickablesOf(reply: unknown): Clickable[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(
    (c): c is Clickable =>
      !!c && typeof c === 'object' && typeof (c as Clickable).index === 'number' && typeof (c as Clickable).selector === 'string',
  );
}

// An eval reply's value as shown: text as it is, anything else in JSON form.
export function valueText(reply: unknown): string {
  const value = reply && typeof reply === 'object' && 'value' in reply ? (reply as { value: unknown }).value : reply;
  if (typeof value === 'string') return value;
  return JSON.stringify(value, null, 2) ?? String(value);
}
