// The items of an assistant's feed, and the feed built from a stored history.

import { imageURL } from '../api/images';
import type { ImageErrorEvent } from '../api/stream';
import type { ChunkView } from './chunks';
import { isInterruptedAnswer, isStoppedAnswer, parseAnswer } from './segments';

export interface FeedImage {
  src: string;
  name: string;
}

export type FeedItem =
  // imageErrors: the attached images the model could not be shown, and why.
  | {
      kind: 'user';
      key: string;
      text: string;
      images: FeedImage[];
      imageErrors?: ImageErrorEvent[];
      // Sent with the message but shown folded (the shell assistant's terminal output).
      folded?: { summary: string; text: string };
    }
  // content: the text, or the JSON form of an answer that called tools (segments.ts); view:
  // its segments when they are already known (a turn just streamed); stopped: the turn was
  // stopped before its end and this is what it had produced.
  // tokens: what the provider counted for the answer, when it said; interrupted: the
  // provider's stream broke and this is what had arrived.
  | {
      kind: 'assistant';
      key: string;
      content: string;
      view?: ChunkView;
      thinking?: string;
      stopped?: boolean;
      interrupted?: boolean;
      tokens?: { prompt: number; completion: number };
    }
  | { kind: 'notice'; key: string; tone: 'info' | 'warn' | 'error'; text: string }
  // A user message that no answer follows in the history: none came, or (pending) the turn is
  // still running on the server.
  | { kind: 'unanswered'; key: string; pending: boolean };

let counter = 0;
export function feedKey(): string {
  counter += 1;
  return `f${counter}`;
}

function imageErrorsOf(v: unknown): ImageErrorEvent[] {
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is ImageErrorEvent => typeof e === 'object' && e !== null && typeof e.filename === 'string' && typeof e.error === 'string',
  );
}

// The tokens of the last stored answer, when the provider counted them.
export function lastAnswerTokens(messages: unknown): { prompt: number; completion: number } | undefined {
  if (!Array.isArray(messages)) return undefined;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i] as { role?: unknown; prompt_tokens?: unknown; completion_tokens?: unknown } | null;
    if (typeof m !== 'object' || m === null || m.role !== 'assistant') continue;
    const prompt = typeof m.prompt_tokens === 'number' ? m.prompt_tokens : 0;
    const completion = typeof m.completion_tokens === 'number' ? m.completion_tokens : 0;
    return prompt > 0 || completion > 0 ? { prompt, completion } : undefined;
  }
  return undefined;
}

// Stored messages as feed items; entries that are not messages are skipped, "system" too. A
// user message that no answer follows says so; with `running` turns on the server, the last
// one may still get its answer.
export function feedFromHistory(messages: unknown, running = 0): FeedItem[] {
  if (!Array.isArray(messages)) return [];
  const items: FeedItem[] = [];
  const unanswered = (pending: boolean) => items.push({ kind: 'unanswered', key: feedKey(), pending });
  let waiting = false;
  for (const m of messages) {
    if (typeof m !== 'object' || m === null) continue;
    const { role, content, images, image_errors, prompt_tokens, completion_tokens } = m as {
      role?: unknown;
      content?: unknown;
      images?: unknown;
      image_errors?: unknown;
      prompt_tokens?: unknown;
      completion_tokens?: unknown;
    };
    const text = typeof content === 'string' ? content : '';
    if (role === 'user') {
      if (waiting) unanswered(false);
      const names = Array.isArray(images) ? images.filter((n): n is string => typeof n === 'string' && n !== '') : [];
      const item: FeedItem = { kind: 'user', key: feedKey(), text, images: names.map((n) => ({ src: imageURL(n), name: n })) };
      const errors = imageErrorsOf(image_errors);
      if (errors.length > 0) item.imageErrors = errors;
      items.push(item);
      waiting = true;
    } else if (role === 'assistant') {
      const tokens = lastAnswerTokens([{ role, prompt_tokens, completion_tokens }]);
      items.push({
        kind: 'assistant',
        key: feedKey(),
        content: text,
        ...(isStoppedAnswer(text) ? { stopped: true } : {}),
        ...(isInterruptedAnswer(text) ? { interrupted: true } : {}),
        ...(tokens ? { tokens } : {}),
      });
      waiting = false;
    }
  }
  if (waiting) unanswered(running > 0);
  return items;
}

// What a finished turn adds to the feed: its answer (under the key it was streamed under) and a
// notice when it did not end normally.
export function outcomeItems(
  o: { key: string; message: string; view: ChunkView; thinking?: string; status: string; error?: unknown },
  t: (key: 'studio.cancelled' | 'studio.cut' | 'studio.failed', vars?: Record<string, string>) => string,
  describe: (error: unknown) => string = String,
): FeedItem[] {
  const items: FeedItem[] = [];
  const stopped = o.status === 'stopped';
  if (o.message !== '' || o.status === 'done' || stopped || o.thinking) {
    items.push({
      kind: 'assistant',
      key: o.key,
      content: o.message,
      view: o.view,
      ...(o.thinking ? { thinking: o.thinking } : {}),
      ...(stopped ? { stopped: true } : {}),
    });
  }
  if (o.status === 'cancelled') items.push({ kind: 'notice', key: feedKey(), tone: 'warn', text: t('studio.cancelled') });
  if (o.status === 'cut') items.push({ kind: 'notice', key: feedKey(), tone: 'warn', text: t('studio.cut') });
  if (o.status === 'failed') items.push({ kind: 'notice', key: feedKey(), tone: 'error', text: t('studio.failed', { error: describe(o.error) }) });
  return items;
}

// Markdown as it reads aloud: marks, fences and link targets left out.
export function plainText(md: string): string {
  return md
    .replace(/```[^\n]*\n?/g, '')
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/^\s{0,3}(#{1,6}|>|[-*+]|\d+[.)])\s+/gm, '')
    .replace(/(\*\*|__|\*|_|~~|`)(?=\S)([^]*?\S)\1/g, '$2')
    .replace(/`/g, '')
    .trim();
}

// What screen readers are told once a turn has ended: its answer's text (not every piece as
// it streamed), or that it stopped or failed.
export function announcement(o: { status: string; message: string }, t: (key: 'feed.announce' | 'feed.announceStopped' | 'feed.announceFailed', vars?: Record<string, string>) => string): string {
  if (o.status === 'failed') return t('feed.announceFailed');
  if (o.status === 'stopped') return t('feed.announceStopped');
  const text = plainText(
    parseAnswer(o.message)
      .flatMap((s) => (s.type === 'text' ? [s.text] : []))
      .join('\n'),
  );
  return text === '' ? '' : t('feed.announce', { text: text.length > 600 ? `${text.slice(0, 600)}…` : text });
}
