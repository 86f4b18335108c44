// What the archive drawer works out from the server's answers: the order of the list, the
// hits to mark in a snippet and the names of the downloads.

import type { ArchivedConversation, ExportFormat } from '../../../lib/api/conversations';

// The time the server writes for a time that was never set.
const ZERO_TIME = /^0001-01-01T/;

function stamp(time: string): number {
  if (ZERO_TIME.test(time)) return Number.NEGATIVE_INFINITY;
  const t = Date.parse(time);
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

// The archive keeps entries in the order they were added, and opening one moves it out and
// back under a new id: the last change, not the file order, says which is newest.
export function newestFirst(list: readonly ArchivedConversation[]): ArchivedConversation[] {
  return list
    .map((c, i) => ({ c, i, t: Math.max(stamp(c.updated_at), stamp(c.created_at)) }))
    .sort((a, b) => (b.t === a.t ? b.i - a.i : b.t > a.t ? 1 : -1))
    .map((x) => x.c);
}

// A date to show, or null for a time never set or not readable.
export function shownDate(time: string, locale: string): string | null {
  const t = stamp(time);
  if (!Number.isFinite(t)) return null;
  return new Date(t).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

// Latin letters that carry no separate accent to strip, folded as the server folds them.
const LETTERS: Record<string, string> = {
  ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ĳ: 'ij', ı: 'i', ħ: 'h', ŧ: 't', ŋ: 'n', ŀ: 'l', ĸ: 'k', ſ: 's', ŉ: 'n',
};

// The server compares without regard to case or accents; the marks must fall where it found
// the match, so each character is folded alone and the folded text keeps a way back: for each
// folded letter, the span of the snippet it came from. A combining accent belongs to the
// letter before it.
function fold(text: string): { folded: string; from: number[]; to: number[] } {
  let folded = '';
  const from: number[] = [];
  const to: number[] = [];
  let at = 0;
  for (const ch of text) {
    const lower = ch.toLowerCase();
    const f = LETTERS[lower] ?? lower.normalize('NFD').replace(/\p{M}/gu, '');
    if (f === '' && to.length > 0) {
      for (let k = to.length - 1; k >= 0 && to[k] === at; k--) to[k] = at + ch.length;
    }
    for (let k = 0; k < f.length; k++) {
      from.push(at);
      to.push(at + ch.length);
    }
    folded += f;
    at += ch.length;
  }
  return { folded, from, to };
}

export interface Mark {
  text: string;
  hit: boolean;
}

// The snippet cut into plain and matching parts, every occurrence of the query marked. The
// query is plain text: nothing in it is a pattern.
export function markHits(snippet: string, query: string): Mark[] {
  const q = fold(query.trim()).folded;
  if (q === '') return snippet === '' ? [] : [{ text: snippet, hit: false }];
  const { folded, from, to } = fold(snippet);
  const marks: Mark[] = [];
  let last = 0;
  let i = folded.indexOf(q);
  while (i !== -1) {
    // Whole characters of the snippet: one that folds to two letters is marked whole.
    const start = Math.max(from[i]!, last);
    const end = to[i + q.length - 1]!;
    if (start > last) marks.push({ text: snippet.slice(last, start), hit: false });
    if (end > start) marks.push({ text: snippet.slice(start, end), hit: true });
    last = Math.max(last, end);
    i = folded.indexOf(q, i + q.length);
  }
  if (last < snippet.length) marks.push({ text: snippet.slice(last), hit: false });
  return marks;
}

// "<title>-<id>.md": the title made safe for a file name, the id keeping names apart.
export function exportName(c: Pick<ArchivedConversation, 'id' | 'title'>, format: ExportFormat): string {
  const base = c.title
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48)
    .replace(/-+$/, '');
  const id = c.id.replace(/[^A-Za-z0-9.-]+/g, '_');
  return `${base ? `${base}-` : 'conversation-'}${id}.${format}`;
}
