// The server's own texts (its error messages, a few fixed names) are English, in its answers
// and in the English interface alike; the French interface shows the ones it knows in French.
// A failure is shown as a short sentence in the interface's language, with the server's text
// as its detail.

import { ApiError, errorText } from './api/client';
import type { Language, TextKey } from './i18n';

type T = (key: TextKey, vars?: Record<string, string | number>) => string;

// Known texts, whole: each capture group fills the key's `{name}` or `{detail}`.
const KNOWN: readonly [RegExp, TextKey, 'name' | 'detail' | null][] = [
  [/^API key not set for (.+)$/, 'srv.apiKeyNotSet', 'name'],
  [/^no active AI provider configured$/, 'srv.noActiveProvider', null],
  [/^no providers available$/, 'srv.noProviders', null],
  [/^context limit reached, use \/clear$/, 'srv.contextLimit', null],
  [/^no update check for (.+)$/, 'srv.noUpdateCheck', 'name'],
  [/^invalid_api_key$/, 'srv.invalidKey', null],
  [/^Default Shell$/, 'shell.defaultShell', null],
];

// The text as the interface shows it: in French when it is one of the server's known texts,
// as the server wrote it otherwise.
export function serverText(text: string, language: Language, t: T): string {
  if (language === 'en') return text;
  for (const [re, key, slot] of KNOWN) {
    const m = re.exec(text);
    if (!m) continue;
    return slot ? t(key, { [slot]: m[1]! }) : t(key);
  }
  return text;
}

// The sentence for an answer's status.
function sentenceKey(status: number): TextKey {
  switch (status) {
    case 400:
      return 'error.invalid';
    case 403:
      return 'error.forbidden';
    case 404:
      return 'error.notFound';
    case 409:
      return 'error.conflict';
    case 413:
      return 'error.tooLarge';
    case 429:
      return 'error.busy';
    case 502:
    case 504:
      return 'error.gateway';
    case 503:
      return 'error.unavailable';
    default:
      return 'error.internal';
  }
}

// A failure as the interface shows it: "<sentence> (<server's text>)" for an answer of the
// server, "<the server cannot be reached> (<why>)" when none came.
export function failureText(error: unknown, language: Language, t: T): string {
  const detail = serverText(errorText(error), language, t);
  if (error instanceof ApiError) return t('error.sentence', { sentence: t(sentenceKey(error.status)), detail });
  if (error instanceof TypeError) return t('error.sentence', { sentence: t('error.network'), detail });
  return detail;
}
