// The list of workflows with their statuses, the planning of a new one from a goal, and the
// import of an exported one. Nothing here runs a workflow.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { errorText } from '../../../lib/api/client';
import { importWorkflow, planWorkflow } from '../../../lib/api/workflows';
import { localeOf } from '../../../lib/i18n';
import { formatAddress, navigate } from '../../../lib/router';
import { useUi } from '../../../lib/ui';
import { storeWorkflow, workflowsQuery } from '../api/queries';
import { parseImportFile } from '../utils/steps';
import { StatusBadge } from './StatusBadge';

export function WorkflowHome({ active }: { active: boolean }) {
  const { t, language } = useUi();
  const client = useQueryClient();
  const list = useQuery(workflowsQuery);
  const [goal, setGoal] = useState('');
  const [planning, setPlanning] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);

  // Runs started elsewhere change the statuses: read again each time the list is shown.
  const { refetch } = list;
  useEffect(() => {
    if (active) void refetch({ cancelRefetch: false });
  }, [active, refetch]);

  const plan = async (e: FormEvent) => {
    e.preventDefault();
    const text = goal.trim();
    if (planning || text === '') return;
    setPlanning(true);
    setProblem(null);
    try {
      const wf = await planWorkflow(text);
      storeWorkflow(client, wf);
      setGoal('');
      navigate(['workflows', wf.id]);
    } catch (err) {
      setProblem(t('workflows.planFailed', { error: errorText(err) }));
    } finally {
      setPlanning(false);
    }
  };

  const importFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const chosen = e.target.files?.[0];
    e.target.value = '';
    if (!chosen) return;
    setProblem(null);
    const body = parseImportFile(await chosen.text());
    if (!body) {
      setProblem(t('workflows.importNotJson', { name: chosen.name }));
      return;
    }
    try {
      const wf = await importWorkflow(body);
      storeWorkflow(client, wf);
      navigate(['workflows', wf.id]);
    } catch (err) {
      setProblem(t('workflows.importFailed', { error: errorText(err) }));
    }
  };

  const date = (s: string) => {
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? s : d.toLocaleString(localeOf(language), { dateStyle: 'short', timeStyle: 'short' });
  };

  return (
    <div className="wf-home">
      <div className="wf-title-row">
        <h2>{t('workflows.title')}</h2>
        <button type="button" className="btn btn-small" name="import" onClick={() => file.current?.click()}>
          {t('workflows.import')}
        </button>
        <input ref={file} type="file" accept="application/json,.json" hidden onChange={(e) => void importFile(e)} data-import />
      </div>

      <form className="wf-plan" onSubmit={(e) => void plan(e)}>
        <label htmlFor="wf-goal">{t('workflows.goal')}</label>
        <textarea
          id="wf-goal"
          rows={3}
          value={goal}
          placeholder={t('workflows.goalHint')}
          onChange={(e) => setGoal(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) void plan(e);
          }}
          disabled={planning}
        />
        <div className="row-start">
          <button type="submit" className="btn btn-primary" name="plan" disabled={planning || goal.trim() === ''}>
            {planning ? t('workflows.planning') : t('workflows.plan')}
          </button>
          <span className="muted">{t('workflows.planNote')}</span>
        </div>
      </form>
      {problem && (
        <p className="form-error" role="alert">
          {problem}
        </p>
      )}

      {list.isError && (
        <p className="notice notice-error" role="alert">
          {t('workflows.loadFailed', { error: errorText(list.error) })}
        </p>
      )}
      {list.data && list.data.length === 0 && <p className="muted">{t('workflows.empty')}</p>}
      {list.data && list.data.length > 0 && (
        <ul className="wf-list" aria-label={t('workflows.title')}>
          {list.data.map((wf) => (
            <li key={wf.id}>
              <a className="wf-item" href={formatAddress(['workflows', wf.id])} data-workflow={wf.id}>
                <span className="wf-item-name">{wf.name || wf.id}</span>
                <StatusBadge status={wf.status} />
                <span className="muted">{t('workflows.stepCount', { n: wf.steps.length })}</span>
                <span className="muted wf-item-date">{date(wf.created_at)}</span>
              </a>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
