// The update check of the installed tools and the updates themselves. Both can take long (a
// scan, then the release pages): the panel says so while they run.

import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { runUpdate } from '../../../lib/api/env';
import { useUi } from '../../../lib/ui';
import { updatesQuery } from '../api/queries';
import { notChecked } from '../utils/updates';
import { AITaskProgress, AITaskResult, useAITask } from './AITask';
import './UpdatesPanel.css';

type Work = { kind: 'idle' } | { kind: 'checking' } | { kind: 'updating'; tool: string } | { kind: 'failed'; message: string };

export function UpdatesPanel() {
  const { t, server, fail } = useUi();
  const query = useQuery(updatesQuery);
  const updates = query.data ?? null;
  const [work, setWork] = useState<Work>({ kind: 'idle' });
  const [done, setDone] = useState<string | null>(null);
  const ai = useAITask();
  // The assistant's job and the panel's own runs change the same tools: one at a time.
  const busy = work.kind === 'checking' || work.kind === 'updating' || ai.busy;

  const check = async () => {
    setWork({ kind: 'checking' });
    const r = await query.refetch();
    setWork(r.isError ? { kind: 'failed', message: fail(r.error) } : { kind: 'idle' });
  };

  // An empty tool name updates every tool that needs it.
  const update = async (tool: string) => {
    setWork({ kind: 'updating', tool });
    setDone(null);
    try {
      const answer = await runUpdate(tool);
      setDone('updated' in answer ? t('updates.ranAll', { n: answer.updated }) : t('updates.ranOne', { tool }));
    } catch (err) {
      setWork({ kind: 'failed', message: fail(err) });
      return;
    }
    await check();
  };

  const pending = updates?.filter((u) => u.needsUpdate) ?? [];

  return (
    <div className="updates" aria-busy={busy}>
      <div className="row-start">
        <button type="button" className="btn btn-primary" name="check" onClick={() => void check()} disabled={busy}>
          {t('updates.check')}
        </button>
        {pending.length > 0 && (
          <button type="button" className="btn" name="update-all" onClick={() => void update('')} disabled={busy}>
            {t('updates.all', { n: pending.length })}
          </button>
        )}
        {(work.kind === 'checking' || work.kind === 'updating') && (
          <span className="progress" role="status" data-progress={work.kind}>
            <span className="spinner" aria-hidden="true" />
            {work.kind === 'checking'
              ? t('updates.checking')
              : work.tool
                ? t('updates.updatingOne', { tool: work.tool })
                : t('updates.updatingAll')}
          </span>
        )}
      </div>
      {work.kind === 'failed' && (
        <p className="form-error" role="alert">
          {t('config.actionFailed', { error: work.message })}
        </p>
      )}
      {done && !busy && <p className="muted" role="status">{done}</p>}
      {updates === null ? (
        <p className="muted">{t('updates.hint')}</p>
      ) : updates.length === 0 ? (
        <p className="muted">{t('updates.none')}</p>
      ) : (
        <table className="table">
          <thead>
            <tr>
              <th>{t('updates.tool')}</th>
              <th>{t('updates.current')}</th>
              <th>{t('updates.latest')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {updates.map((u) => (
              <tr key={u.tool} data-tool={u.tool}>
                <td>{u.tool}</td>
                <td>{u.current || '—'}</td>
                <td>{u.latest || '—'}</td>
                <td>
                  {u.needsUpdate && !u.error ? (
                    <button type="button" className="btn btn-small" onClick={() => void update(u.tool)} disabled={busy}>
                      {t('updates.update')}
                    </button>
                  ) : notChecked(u) ? (
                    <span className="update-unchecked" data-state="not-checked">
                      {t('updates.notChecked')}
                      {u.error && <span className="update-why"> — {server(u.error)}</span>}
                    </span>
                  ) : (
                    <span className="muted" data-state="up-to-date">{t('updates.upToDate')}</span>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <section className="ai-task" aria-labelledby="ai-task-title" aria-busy={ai.busy}>
        <h3 id="ai-task-title">{t('aitask.title')}</h3>
        <p className="muted">{t('aitask.hint')}</p>
        <div className="row-start">
          <button type="button" className="btn" name="ai-check" onClick={() => void ai.start({ task: 'check_tools', tool: '' })} disabled={busy}>
            {t('aitask.check')}
          </button>
          <AITaskProgress state={ai.state} />
        </div>
        <AITaskResult state={ai.state} busy={busy} onStart={(job) => void ai.start(job)} />
      </section>
    </div>
  );
}
