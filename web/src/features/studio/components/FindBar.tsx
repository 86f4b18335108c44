// Find in the whole stored conversation: the browser's own find sees only the rows drawn.
// Opened by its button or Ctrl+F while the focus is in the Studio; a result jumps to its
// message.

import { useEffect, useId, useRef, useState } from 'react';
import { useUi } from '../../../lib/ui';
import { findInChat, type FindAnswer } from '../api/pages';
import './FindBar.css';

interface FindBarProps {
  active: boolean;
  // Resolves true once the message is on screen, false when the feed cannot reach it.
  onJump: (id: string) => Promise<boolean>;
}

type State =
  | { kind: 'idle' }
  | { kind: 'searching' }
  | { kind: 'done'; answer: FindAnswer }
  | { kind: 'failed'; error: string };

export function FindBar({ active, onJump }: FindBarProps) {
  const { t, fail, language } = useUi();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [state, setState] = useState<State>({ kind: 'idle' });
  const [missed, setMissed] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const asked = useRef<AbortController | null>(null);
  const list = useId();

  // Ctrl+F from anywhere in the Studio opens the bar instead of the browser's find.
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'f') return;
      const studio = bar.current?.closest('.studio');
      const focus = document.activeElement;
      if (!studio || (focus !== document.body && focus !== null && !studio.contains(focus))) return;
      e.preventDefault();
      setOpen(true);
      requestAnimationFrame(() => input.current?.select());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);

  useEffect(() => () => asked.current?.abort(), []);

  const search = () => {
    const q = query.trim();
    if (q === '') return;
    asked.current?.abort();
    const ctl = new AbortController();
    asked.current = ctl;
    setMissed(false);
    setState({ kind: 'searching' });
    findInChat(q, ctl.signal).then(
      (answer) => {
        if (!ctl.signal.aborted) setState({ kind: 'done', answer });
      },
      (e: unknown) => {
        if (!ctl.signal.aborted) setState({ kind: 'failed', error: fail(e) });
      },
    );
  };

  const close = () => {
    asked.current?.abort();
    setOpen(false);
    setState({ kind: 'idle' });
  };

  const when = (time: string) => {
    const d = new Date(time);
    return Number.isNaN(d.getTime()) ? time : d.toLocaleString(language === 'fr' ? 'fr-FR' : 'en-GB');
  };

  return (
    <div className="findbar" ref={bar}>
      {!open ? (
        <button type="button" className="btn btn-small findbar-open" onClick={() => { setOpen(true); requestAnimationFrame(() => input.current?.focus()); }}>
          {t('find.open')}
        </button>
      ) : (
        <div className="findbar-panel" role="search" aria-label={t('find.label')} onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); close(); } }}>
          <form
            className="findbar-form"
            onSubmit={(e) => {
              e.preventDefault();
              search();
            }}
          >
            <input
              ref={input}
              className="input findbar-input"
              type="search"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              placeholder={t('find.placeholder')}
              aria-label={t('find.placeholder')}
              aria-controls={list}
            />
            <button type="submit" className="btn btn-small" disabled={query.trim() === ''}>
              {t('find.search')}
            </button>
            <button type="button" className="btn btn-small" onClick={close} aria-label={t('find.close')}>
              ×
            </button>
          </form>
          <div id={list} className="findbar-results" aria-live="polite">
            {state.kind === 'searching' && <p className="findbar-note">{t('find.searching')}</p>}
            {state.kind === 'failed' && (
              <p className="findbar-note findbar-error" role="alert">
                {t('find.failed', { error: state.error })}
              </p>
            )}
            {state.kind === 'done' && (
              <>
                <p className="findbar-note" data-find-count={state.answer.count}>
                  {state.answer.count === 0
                    ? t('find.none')
                    : state.answer.truncated
                      ? t('find.countCut', { n: state.answer.count, shown: state.answer.results.length })
                      : t('find.count', { n: state.answer.count })}
                </p>
                {missed && <p className="findbar-note findbar-error">{t('find.missed')}</p>}
                <ul className="findbar-list">
                  {state.answer.results.map((r) => (
                    <li key={r.id}>
                      <button
                        type="button"
                        className="findbar-result"
                        data-find-id={r.id}
                        onClick={() => {
                          setMissed(false);
                          void onJump(r.id).then((ok) => setMissed(!ok));
                        }}
                      >
                        <span className="findbar-meta">
                          {t(r.role === 'user' ? 'find.you' : 'find.assistant')} · {when(r.time)}
                        </span>
                        <span className="findbar-snippet">{r.snippet}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
