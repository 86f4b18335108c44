// The last refused requests and the last tool runs, as the server's access and audit logs keep
// them, and the reset of every setting, after a confirmation (the page reloads shortly after).

import { useQuery } from '@tanstack/react-query';
import { useRef, useState } from 'react';
import { Dialog } from '../../../components/Dialog';
import { resetConfig } from '../../../lib/api/settings';
import { localeOf, type Language } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import { refusalsQuery, toolRunsQuery } from '../api/queries';
import './SystemPanel.css';

export const RELOAD_DELAY_MS = 1500;
// Rows shown of each log (the server keeps the last 100).
export const SHOWN_ROWS = 20;

function when(time: string, language: Language): string {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? time : d.toLocaleString(localeOf(language), { dateStyle: 'short', timeStyle: 'medium' });
}

function Logs() {
  const { t, language, fail } = useUi();
  const refusals = useQuery(refusalsQuery);
  const runs = useQuery(toolRunsQuery);
  const failed = refusals.error ?? runs.error;
  const refresh = () => {
    void refusals.refetch();
    void runs.refetch();
  };

  return (
    <>
      <div className="row-end">
        <button type="button" className="btn btn-small" name="refresh-logs" onClick={refresh}>
          {t('system.refresh')}
        </button>
      </div>
      {failed && (
        <p className="form-error" role="alert">
          {t('config.actionFailed', { error: fail(failed) })}
        </p>
      )}

      <section className="system-log" data-log="refusals" aria-labelledby="refusals-title">
        <h3 id="refusals-title">{t('system.refusals')}</h3>
        {refusals.data === undefined ? (
          !refusals.error && <p className="muted">{t('config.loading')}</p>
        ) : refusals.data.length === 0 ? (
          <p className="muted">{t('system.refusalsNone')}</p>
        ) : (
          <table className="log-table">
            <thead>
              <tr>
                <th scope="col">{t('system.when')}</th>
                <th scope="col">{t('system.request')}</th>
                <th scope="col">{t('system.reason')}</th>
              </tr>
            </thead>
            <tbody>
              {refusals.data.slice(0, SHOWN_ROWS).map((r, i) => (
                <tr key={`${r.time}-${i}`} data-status={r.status}>
                  <td>
                    <time dateTime={r.time}>{when(r.time, language)}</time>
                  </td>
                  <td>
                    <code>
                      {r.method} {r.path}
                    </code>
                  </td>
                  <td>
                    {r.status} · {r.reason}
                    <span className="muted"> ({r.peer})</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>

      <section className="system-log" data-log="runs" aria-labelledby="runs-title">
        <h3 id="runs-title">{t('system.runs')}</h3>
        {runs.data === undefined ? (
          !runs.error && <p className="muted">{t('config.loading')}</p>
        ) : runs.data.length === 0 ? (
          <p className="muted">{t('system.runsNone')}</p>
        ) : (
          <table className="log-table">
            <thead>
              <tr>
                <th scope="col">{t('system.when')}</th>
                <th scope="col">{t('system.tool')}</th>
                <th scope="col">{t('system.outcome')}</th>
              </tr>
            </thead>
            <tbody>
              {runs.data.slice(0, SHOWN_ROWS).map((r, i) => (
                <tr key={`${r.time}-${i}`} data-tool={r.tool} data-outcome={r.outcome}>
                  <td>
                    <time dateTime={r.time}>{when(r.time, language)}</time>
                  </td>
                  <td>
                    <span className="log-tool">{r.tool}</span> <span className="muted">{r.route}</span>
                    {r.args && <code className="log-args">{r.args}</code>}
                  </td>
                  <td>
                    <span className={`badge${r.outcome === 'ok' ? ' badge-active' : ''}`}>
                      {r.outcome === 'ok' ? t('system.ok') : t('system.error')}
                    </span>
                    <span className="muted"> {r.duration_ms.toLocaleString(localeOf(language))} ms</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

export function SystemPanel() {
  const { t, fail } = useUi();
  const [confirming, setConfirming] = useState(false);
  const [state, setState] = useState<{ kind: 'idle' | 'resetting' | 'done' } | { kind: 'failed'; message: string }>({ kind: 'idle' });
  const cancelRef = useRef<HTMLButtonElement>(null);

  const reset = async () => {
    setState({ kind: 'resetting' });
    try {
      await resetConfig();
      setState({ kind: 'done' });
      setConfirming(false);
      setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
    } catch (err) {
      setState({ kind: 'failed', message: fail(err) });
    }
  };

  return (
    <div className="system">
      <Logs />
      <p>{t('system.resetText')}</p>
      <button
        type="button"
        className="btn btn-danger"
        name="reset"
        onClick={() => setConfirming(true)}
        disabled={state.kind === 'resetting' || state.kind === 'done'}
      >
        {t('system.reset')}
      </button>
      {state.kind === 'done' && (
        <p className="notice" role="status">
          {t('system.resetDone')}
        </p>
      )}
      {state.kind === 'failed' && (
        <p className="form-error" role="alert">
          {t('config.actionFailed', { error: state.message })}
        </p>
      )}
      {confirming && (
        <Dialog role="alertdialog" labelledBy="reset-title" describedBy="reset-text" initialFocus={cancelRef} onClose={() => setConfirming(false)}>
          <h2 id="reset-title">{t('system.confirmTitle')}</h2>
          <p id="reset-text">{t('system.confirmText')}</p>
          <div className="row-end">
            <button type="button" className="btn" ref={cancelRef} onClick={() => setConfirming(false)}>
              {t('system.cancel')}
            </button>
            <button type="button" className="btn btn-danger" name="confirm-reset" onClick={() => void reset()} disabled={state.kind === 'resetting'}>
              {t('system.confirm')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
