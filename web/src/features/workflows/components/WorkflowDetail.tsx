// One workflow: its steps, editable while no run holds it (saved through the edit route), the
// Run, Approve and Retry buttons with the statuses of the run as they come, Export and Delete.

import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { Dialog } from '../../../components/Dialog';
import { useToast } from '../../../components/Toast';
import { ApiError, errorText } from '../../../lib/api/client';
import { approveStep, deleteWorkflow, editSteps, exportWorkflow } from '../../../lib/api/workflows';
import { formatAddress, navigate } from '../../../lib/router';
import { useUi } from '../../../lib/ui';
import { forgetWorkflow, storeWorkflow, workflowQuery } from '../api/queries';
import { useRun } from '../hooks/useRun';
import {
  addApproval,
  canContinue,
  canSave,
  draftOf,
  exportFileName,
  isChanged,
  moveStep,
  removeStep,
  stepProblems,
  toExported,
  toggleDependency,
  updateStep,
  type DraftStep,
} from '../utils/steps';
import { StatusBadge } from './StatusBadge';
import { StepCard } from './StepCard';

// While the server says a run is under way that this page does not follow (started elsewhere),
// the workflow is read again at this pace.
const WATCH_MS = 2000;

export function WorkflowDetail({ id, active }: { id: string; active: boolean }) {
  const { t } = useUi();
  const toast = useToast();
  const client = useQueryClient();
  const run = useRun(id);
  // Set once deleted: the page leaves, and nothing reads the workflow again meanwhile.
  const [gone, setGone] = useState(false);
  const query = useQuery({
    ...workflowQuery(id),
    enabled: !gone,
    refetchInterval: (q) => (!run.running && q.state.data?.status === 'running' ? WATCH_MS : false),
  });
  // The steps as edited; null while they are the stored ones.
  const [draft, setDraft] = useState<DraftStep[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);

  const { refetch } = query;
  useEffect(() => {
    if (active && !run.running) void refetch({ cancelRefetch: false });
  }, [active, refetch, run.running]);

  const wf = query.data;
  if (!wf) {
    const missing = query.error instanceof ApiError && query.error.status === 404;
    return (
      <div className="wf-detail">
        <a className="wf-back" href={formatAddress(['workflows'])}>
          {t('workflows.back')}
        </a>
        {query.isError && (
          <p className="notice notice-error" role="alert">
            {missing ? t('workflows.notFound') : t('workflows.loadFailed', { error: errorText(query.error) })}
          </p>
        )}
      </div>
    );
  }

  const steps = draft ?? draftOf(wf.steps);
  const changed = draft !== null && isChanged(draft, wf.steps);
  const problems = stepProblems(steps);
  const busy = run.running || wf.status === 'running';
  const editable = !busy && !saving;
  const edit = (next: DraftStep[]) => setDraft(next);
  const stored = new Map(wf.steps.map((s) => [s.id, s]));

  const save = async () => {
    if (!changed || !canSave(steps)) return;
    setSaving(true);
    setProblem(null);
    try {
      const saved = await editSteps(id, toExported(steps));
      storeWorkflow(client, saved);
      setDraft(null);
      toast(t('workflows.saved'));
    } catch (err) {
      setProblem(t('workflows.saveFailed', { error: errorText(err) }));
    } finally {
      setSaving(false);
    }
  };

  const start = (mode: 'execute' | 'continue', first?: () => Promise<unknown>) => {
    setProblem(null);
    void run.start(mode, first);
  };

  const exportFile = async () => {
    try {
      const body = await exportWorkflow(id);
      const url = URL.createObjectURL(new Blob([JSON.stringify(body, null, 2) + '\n'], { type: 'application/json' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = exportFileName(wf);
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (err) {
      setProblem(t('workflows.exportFailed', { error: errorText(err) }));
    }
  };

  const remove = async () => {
    try {
      await deleteWorkflow(id);
      setGone(true);
      setConfirmDelete(false);
      forgetWorkflow(client, id);
      toast(t('workflows.deleted', { name: wf.name }));
      navigate(['workflows']);
    } catch (err) {
      setConfirmDelete(false);
      setProblem(t('workflows.deleteFailed', { error: errorText(err) }));
    }
  };

  const failure = run.error ? t('workflows.runFailed', { error: run.error }) : problem;

  return (
    <div className="wf-detail" data-workflow={wf.id} data-status={wf.status}>
      <a className="wf-back" href={formatAddress(['workflows'])}>
        {t('workflows.back')}
      </a>
      <div className="wf-title-row">
        <h2>{wf.name || wf.id}</h2>
        <StatusBadge status={wf.status} />
      </div>
      {wf.description && <p className="wf-goal">{wf.description}</p>}

      <div className="wf-toolbar" role="toolbar" aria-label={t('workflows.actions')}>
        <button
          type="button"
          className="btn btn-primary"
          name="run"
          title={t('workflows.runHint')}
          onClick={() => start('execute')}
          disabled={busy || changed || saving || steps.length === 0}
        >
          {busy ? t('workflows.running') : t('workflows.run')}
        </button>
        {!busy && canContinue(wf) && (
          <button type="button" className="btn" name="continue" title={t('workflows.continueHint')} onClick={() => start('continue')} disabled={changed || saving}>
            {t('workflows.continue')}
          </button>
        )}
        {changed && (
          <>
            <button type="button" className="btn" name="save" onClick={() => void save()} disabled={saving || !canSave(steps)}>
              {t('workflows.save')}
            </button>
            <button type="button" className="btn" name="discard" onClick={() => setDraft(null)} disabled={saving}>
              {t('workflows.discard')}
            </button>
          </>
        )}
        <span className="wf-toolbar-gap" />
        <button type="button" className="btn btn-small" name="export" onClick={() => void exportFile()}>
          {t('workflows.export')}
        </button>
        <button type="button" className="btn btn-small btn-danger" name="delete" onClick={() => setConfirmDelete(true)} disabled={busy}>
          {t('workflows.delete')}
        </button>
      </div>
      {changed && <p className="muted wf-hint">{canSave(steps) ? t('workflows.saveFirst') : t('workflows.fixFirst')}</p>}
      {failure && (
        <p className="form-error" role="alert">
          {failure}
        </p>
      )}

      {steps.length === 0 && <p className="muted">{t('workflows.noSteps')}</p>}
      <ol className="wf-steps">
        {steps.map((s, i) => (
          <StepCard
            key={s.id}
            index={i}
            step={s}
            all={steps}
            stored={stored.get(s.id)}
            problems={problems[i]!}
            editable={editable}
            onChange={(change) => edit(updateStep(steps, i, change))}
            onMove={(delta) => edit(moveStep(steps, i, delta))}
            onRemove={() => edit(removeStep(steps, i))}
            onToggleDependency={(on) => edit(toggleDependency(steps, i, on))}
            onApprove={() => start('continue', () => approveStep(id, s.id))}
            onRetry={() => start('continue')}
            canAct={!busy && !changed && !saving}
          />
        ))}
      </ol>
      {editable && (
        <button
          type="button"
          className="btn btn-small"
          name="add-approval"
          onClick={() => edit(addApproval(steps, t('workflows.approvalName')))}
        >
          {t('workflows.addApproval')}
        </button>
      )}

      {confirmDelete && (
        <Dialog role="alertdialog" labelledBy="wf-delete-title" describedBy="wf-delete-text" initialFocus={cancelRef} onClose={() => setConfirmDelete(false)}>
          <h2 id="wf-delete-title">{t('workflows.deleteTitle')}</h2>
          <p id="wf-delete-text">{t('workflows.deleteText', { name: wf.name || wf.id })}</p>
          <div className="row-end">
            <button type="button" className="btn" ref={cancelRef} onClick={() => setConfirmDelete(false)}>
              {t('workflows.cancel')}
            </button>
            <button type="button" className="btn btn-danger" name="confirm-delete" onClick={() => void remove()}>
              {t('workflows.delete')}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
