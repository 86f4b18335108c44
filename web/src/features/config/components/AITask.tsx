// The assistant's one-shot jobs of the Updates panel: what runs (with the time it has taken:
// a job can last minutes), then the answer as a table with the raw text folded below.

import { useEffect, useRef, useState } from 'react';
import { runAITask, type AITaskAnswer, type AITaskKind } from '../../../lib/api/aiTask';
import { useUi } from '../../../lib/ui';
import { answerView, cellText, rowJob } from '../utils/aiTask';

export interface AIJob {
  task: AITaskKind;
  tool: string;
}

export type AIState =
  | { kind: 'idle' }
  | { kind: 'running'; job: AIJob; since: number }
  | { kind: 'done'; job: AIJob; answer: AITaskAnswer }
  | { kind: 'failed'; job: AIJob; message: string };

// One job at a time: a second start while one runs is ignored, also when two clicks come
// before the next render.
export function useAITask() {
  const { fail } = useUi();
  const [state, setState] = useState<AIState>({ kind: 'idle' });
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const start = async (job: AIJob) => {
    if (running.current) return;
    running.current = true;
    setState({ kind: 'running', job, since: Date.now() });
    try {
      const answer = await runAITask(job.task, job.tool);
      if (mounted.current) setState({ kind: 'done', job, answer });
    } catch (e) {
      if (mounted.current) setState({ kind: 'failed', job, message: fail(e) });
    } finally {
      running.current = false;
    }
  };
  return { state, start, busy: state.kind === 'running' };
}

function Elapsed({ since, render }: { since: number; render: (s: number) => string }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(id);
  }, []);
  return <>{render(Math.max(0, Math.floor((now - since) / 1000)))}</>;
}

export function AITaskProgress({ state }: { state: AIState }) {
  const { t } = useUi();
  if (state.kind !== 'running') return null;
  const { task, tool } = state.job;
  return (
    <span className="progress" role="status" data-progress="ai-task" data-task={task}>
      <span className="spinner" aria-hidden="true" />
      <Elapsed since={state.since} render={(s) => t(`aitask.running.${task}`, { tool, s })} />
    </span>
  );
}

export function AITaskResult({ state, busy, onStart }: { state: AIState; busy: boolean; onStart: (job: AIJob) => void }) {
  const { t } = useUi();
  if (state.kind === 'failed') {
    return (
      <p className="form-error" role="alert" data-ai-result="failed">
        {t('aitask.failed', { error: state.message })}
      </p>
    );
  }
  if (state.kind !== 'done') return null;
  const { answer } = state;
  const view = answerView(answer.result);
  const yesNo = (b: boolean) => t(b ? 'aitask.yes' : 'aitask.no');
  const reported = view.kind === 'fields' ? view.fields.find(([k]) => k === 'error')?.[1] : undefined;
  return (
    <div className="ai-result" data-ai-result={view.kind} data-task={state.job.task}>
      {view.kind === 'unparsed' && (
        <p className="form-error" role="alert">
          {t('aitask.notJson')}
        </p>
      )}
      {typeof reported === 'string' && reported.trim() !== '' && (
        <p className="form-error" role="alert">
          {t('aitask.answerError', { error: reported })}
        </p>
      )}
      {view.kind === 'rows' && (
        <table className="table">
          <thead>
            <tr>
              {view.columns.map((c) => (
                <th key={c}>{c}</th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
            {view.rows.map((row, i) => {
              const job = state.job.task === 'check_tools' ? rowJob(row) : null;
              return (
                <tr key={i} data-row={typeof row.name === 'string' ? row.name : i}>
                  {view.columns.map((c) => (
                    <td key={c}>{cellText(row[c], yesNo)}</td>
                  ))}
                  <td>
                    {job && (
                      <button type="button" className="btn btn-small" name={job.task} onClick={() => onStart(job)} disabled={busy}>
                        {t(job.task === 'install_tool' ? 'aitask.install' : 'aitask.update')}
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {view.kind === 'fields' && (
        <table className="table">
          <tbody>
            {view.fields.map(([k, v]) => (
              <tr key={k} data-field={k}>
                <th scope="row">{k}</th>
                <td>{cellText(v, yesNo)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {view.kind === 'value' && <pre className="ai-value">{cellText(view.value, yesNo)}</pre>}
      <details className="ai-raw">
        <summary>
          {t('aitask.raw')} · {t('aitask.tokens', { n: answer.tokens })}
        </summary>
        <pre>{answer.raw === '' ? t('aitask.empty') : answer.raw}</pre>
      </details>
    </div>
  );
}
