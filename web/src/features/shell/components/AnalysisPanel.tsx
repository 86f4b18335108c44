// The stored system analysis: shown, run again on demand, and kept in browser storage as a
// fallback for when the server cannot give it.

import { useEffect, useState } from 'react';
import { analyzeShell, shellAnalysis } from '../../../lib/api/shell';
import { readStored, writeStored } from '../../../lib/prefs';
import { useUi } from '../../../lib/ui';
import { Markdown } from '../../../components/Markdown';

export const ANALYSIS_KEY = 'shell_analysis';

type State =
  | { status: 'loading' }
  | { status: 'shown'; text: string | null; local: boolean }
  | { status: 'running'; previous: string | null };

export function AnalysisPanel() {
  const { t } = useUi();
  const [state, setState] = useState<State>({ status: 'loading' });
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const ctl = new AbortController();
    shellAnalysis(ctl.signal).then(
      (r) => {
        const text = typeof r?.analysis === 'string' && r.analysis !== '' ? r.analysis : null;
        if (text !== null) writeStored(ANALYSIS_KEY, text);
        setState({ status: 'shown', text, local: false });
      },
      () => {
        if (ctl.signal.aborted) return;
        const saved = readStored(ANALYSIS_KEY);
        setState({ status: 'shown', text: saved !== null && saved !== '' ? saved : null, local: true });
      },
    );
    return () => ctl.abort();
  }, []);

  const run = async () => {
    const previous = state.status === 'shown' ? state.text : null;
    setState({ status: 'running', previous });
    setError(null);
    try {
      const r = await analyzeShell();
      const text = typeof r?.analysis === 'string' ? r.analysis : '';
      writeStored(ANALYSIS_KEY, text);
      setState({ status: 'shown', text, local: false });
    } catch (e) {
      setError(t('shell.analysisFailed', { error: (e as Error)?.message ?? String(e) }));
      setState({ status: 'shown', text: previous, local: false });
    }
  };

  const text = state.status === 'shown' ? state.text : state.status === 'running' ? state.previous : null;
  return (
    <div className="analysis">
      <div className="analysis-bar">
        <button type="button" className="btn btn-primary btn-small" onClick={() => void run()} disabled={state.status !== 'shown'}>
          {state.status === 'running' ? t('shell.analysing') : t('shell.analyse')}
        </button>
        {state.status === 'shown' && state.local && text !== null && <span className="analysis-note">{t('shell.analysisLocal')}</span>}
      </div>
      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
      <div className="analysis-body">
        {state.status === 'loading' ? (
          <p className="muted">…</p>
        ) : text === null ? (
          <p className="muted">{t('shell.noAnalysis')}</p>
        ) : (
          <Markdown text={text} />
        )}
      </div>
    </div>
  );
}
