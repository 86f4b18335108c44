// The page snippet with its copy button.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useToast } from '../../../components/Toast';
import { SNIPPET_RENEW_MS, snippetQuery } from '../../../lib/api/browsertest';
import { useUi } from '../../../lib/ui';

const COPIED_MS = 1500;

export function SnippetPanel({ active }: { active: boolean }) {
  const { t, fail } = useUi();
  const toast = useToast();
  const snippet = useQuery({ ...snippetQuery, refetchInterval: active ? SNIPPET_RENEW_MS : false });
  // Shown again after a long while hidden: a fresh token rather than one about to expire.
  const { refetch, isStale } = snippet;
  useEffect(() => {
    if (active && isStale) void refetch({ cancelRefetch: false });
  }, [active, isStale, refetch]);
  const [copied, setCopied] = useState<'ok' | 'failed' | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copy = () => {
    const text = snippet.data?.snippet;
    if (!text) return;
    // The button says it for a moment, and the toast says it to screen readers too.
    const done = (ok: boolean) => {
      setCopied(ok ? 'ok' : 'failed');
      toast(t(ok ? 'tests.copiedToast' : 'tests.copyFailedToast'), ok ? 'ok' : 'error');
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(null), COPIED_MS);
    };
    if (!navigator.clipboard) return done(false);
    navigator.clipboard.writeText(text).then(
      () => done(true),
      () => done(false),
    );
  };

  return (
    <section className="tests-panel" aria-labelledby="tests-snippet-title">
      <div className="tests-row">
        <h3 id="tests-snippet-title">{t('tests.snippet')}</h3>
        <button type="button" className="btn btn-small" name="copy-snippet" onClick={copy} disabled={!snippet.data}>
          {copied === 'ok' ? t('tests.copied') : copied === 'failed' ? t('tests.copyFailed') : t('tests.copy')}
        </button>
      </div>
      <p className="tests-hint">{t('tests.snippetHint')}</p>
      {snippet.isError && <p className="notice notice-error">{fail(snippet.error)}</p>}
      {snippet.data && (
        <pre className="tests-snippet" tabIndex={0} aria-label={t('tests.snippet')}>
          <code>{snippet.data.snippet}</code>
        </pre>
      )}
    </section>
  );
}
