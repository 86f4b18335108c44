// The Dashboard's rules that do not need React: the refresh rule of a hidden tab, the graphs'
// samples and scale, and how commands, counts and days are written.

import type { ConsumptionEntry } from '../../../lib/api/usage';

export const REFRESH_MS = 5000;
// Ticks of a hidden tab that still refresh; the ones after skip until the tab is shown.
export const HIDDEN_REFRESHES = 2;
export const MAX_SAMPLES = 30;
// Rows of the process card: ps may list thousands of matching processes.
export const MAX_PROCESS_ROWS = 100;

export interface TickState {
  // Ticks since the tab was last seen, counting the one being decided.
  hiddenTicks: number;
}

// Whether a tick of the timer refreshes, and the count it leaves.
export function refreshTick(state: TickState, hidden: boolean): { refresh: boolean; next: TickState } {
  if (!hidden) return { refresh: true, next: { hiddenTicks: 0 } };
  const hiddenTicks = state.hiddenTicks + 1;
  return { refresh: hiddenTicks <= HIDDEN_REFRESHES, next: { hiddenTicks } };
}

// Showing the tab again: it refreshes at once when ticks were skipped while it was hidden.
export function refreshOnShow(state: TickState): boolean {
  return state.hiddenTicks > HIDDEN_REFRESHES;
}

export function pushSample(samples: readonly number[], value: number, max = MAX_SAMPLES): number[] {
  const next = [...samples, Number.isFinite(value) ? value : 0];
  return next.length > max ? next.slice(next.length - max) : next;
}

// The top of a graph: a fixed one for percentages, else the largest sample (a graph of zeros
// keeps 1, so that it is drawn flat at the bottom rather than divided by zero).
export function graphTop(samples: readonly number[], fixed?: number): number {
  if (fixed !== undefined) return fixed;
  const largest = Math.max(0, ...samples);
  return largest > 0 ? largest : 1;
}

// The SVG points of samples drawn over width × height, the oldest at the left; the samples
// always span the whole width. Values are clamped to 0…top.
export function graphPoints(samples: readonly number[], top: number, width: number, height: number): string {
  if (samples.length < 2) return '';
  const step = width / (samples.length - 1);
  return samples
    .map((v, i) => {
      const y = height - (Math.min(Math.max(v, 0), top) / top) * height;
      return `${round(i * step)},${round(y)}`;
    })
    .join(' ');
}

const round = (n: number) => Math.round(n * 100) / 100;

// A command as listed: beyond 38 characters, its first 35 and "...".
export function cutCommand(text: string): string {
  const chars = Array.from(text);
  return chars.length > 38 ? `${chars.slice(0, 35).join('')}...` : text;
}

// Token counts: K from a thousand, M from a million, one decimal.
export function formatTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(n);
}

// The programs of the commands by how often they appear, most first (first seen first among
// equals), at most `limit`.
export function mostUsed(commands: readonly { cmd: string }[], limit = 5): { word: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const { cmd } of commands) {
    const word = cmd.trim().split(/\s+/)[0];
    if (word) counts.set(word, (counts.get(word) ?? 0) + 1);
  }
  return [...counts]
    .map(([word, count]) => ({ word, count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, limit);
}

// A local calendar date as the consumption store writes it.
export function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The seven days ending today, oldest first, with the entries recorded for them (0 for a day
// without one).
export function lastSevenDays(daily: readonly ConsumptionEntry[] | null | undefined, today: Date): ConsumptionEntry[] {
  const byDate = new Map((daily ?? []).map((e) => [e.date, e]));
  const days: ConsumptionEntry[] = [];
  for (let back = 6; back >= 0; back--) {
    const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - back);
    const date = localDate(d);
    const e = byDate.get(date);
    days.push({ date, tokens: e?.tokens ?? 0, requests: e?.requests ?? 0 });
  }
  return days;
}

// The history files carry no time, so a command's time is when this page first saw it listed;
// the ones listed at the first load are older than the page (null).
export function firstSeen(
  known: ReadonlyMap<string, number | null>,
  commands: readonly { cmd: string }[],
  now: number,
  firstLoad: boolean,
): Map<string, number | null> {
  const next = new Map<string, number | null>();
  for (const { cmd } of commands) {
    if (next.has(cmd)) continue;
    next.set(cmd, known.has(cmd) ? known.get(cmd)! : firstLoad ? null : now);
  }
  return next;
}

// The most recent unit that fits: seconds under a minute, minutes under an hour, then hours.
export function relativeParts(ms: number): { value: number; unit: 'second' | 'minute' | 'hour' | 'day' } {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return { value: s, unit: 'second' };
  if (s < 3600) return { value: Math.floor(s / 60), unit: 'minute' };
  if (s < 86400) return { value: Math.floor(s / 3600), unit: 'hour' };
  return { value: Math.floor(s / 86400), unit: 'day' };
}

// Processes with the busiest first; ps's percentages are texts ("12.5"), an unreadable one
// counts as 0. The sort is stable, so equals keep ps's order.
export function busiestFirst<T extends { cpu: string }>(list: readonly T[]): T[] {
  const cpu = (p: T) => {
    const n = Number.parseFloat(p.cpu);
    return Number.isFinite(n) ? n : 0;
  };
  return [...list].sort((a, b) => cpu(b) - cpu(a));
}

// The issues of one skill, without its name: "<skill>: missing <type> <name>" lines.
export function issuesOf(issues: readonly string[] | null | undefined, skill: string): string[] {
  const prefix = `${skill}: `;
  return (issues ?? []).filter((i) => i.startsWith(prefix)).map((i) => i.slice(prefix.length));
}
