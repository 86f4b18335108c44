// The stored system analysis: shown, run again on demand, and kept in browser storage as a
// fallback for when the server cannot give it.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { Markdown } from '../../../components/Markdown';
import { analyzeShell } from '../../../lib/api/shell';
import { readStored, writeStored } from '../../../lib/prefs';
import { useUi } from '../../../lib/ui';
import { analysisQuery } from '../api/queries';
import './AnalysisPanel.css';

export const ANALYSIS_KEY = 'shell_analysis';

const nonEmpty = (text: unknown) => (typeof text === 'string' && text !== '' ? text : null);

export function AnalysisPanel() {
  const { t, fail } = useUi();
  const client = useQueryClient();
  const stored = useQuery(analysisQuery);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const fromServer = stored.isSuccess ? nonEmpty(stored.data?.analysis) : null;
  useEffect(() => {
    if (fromServer !== null) writeStored(ANALYSIS_KEY, fromServer);
  }, [fromServer]);
  // The local copy stands in for the server's when the server fails.
  const local = stored.isError;
  const text = local ? nonEmpty(readStored(ANALYSIS_KEY)) : fromServer;

  const run = async () => {
    setRunning(true);
    setError(null);
    try {
      const r = await analyzeShell();
      const fresh = typeof r?.analysis === 'string' ? r.analysis : '';
      writeStored(ANALYSIS_KEY, fresh);
      client.setQueryData(analysisQuery.queryKey, { analysis: fresh });
    } catch (e) {
      setError(t('shell.analysisFailed', { error: fail(e) }));
    } finally {
      setRunning(false);
    }
  };

  return (
    <div className="analysis">
      <div className="analysis-bar">
        <button type="button" className="btn btn-primary btn-small" onClick={() => void run()} disabled={stored.isPending || running}>
          {running ? t('shell.analysing') : t('shell.analyse')}
        </button>
        {!running && local && text !== null && <span className="analysis-note">{t('shell.analysisLocal')}</span>}
      </div>
      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
      <div className="analysis-body">
        {stored.isPending ? <p className="muted">…</p> : text === null ? <p className="muted">{t('shell.noAnalysis')}</p> : <Markdown text={text} />}
      </div>
    </div>
  );
}
