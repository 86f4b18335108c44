// One step of a workflow: what it does (editable while no run holds the workflow), what its
// last run left (status, result, error; long texts folded), and the Approve or Retry button
// where the step waits for the user.

import { useId, useState } from 'react';
import type { Step } from '../../../lib/api/workflows';
import type { TextKey } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';
import { awaitingApproval, foldText, retryable, type DraftStep, type StepProblem } from '../utils/steps';
import { StatusBadge } from './StatusBadge';

const PROBLEM_TEXT: Record<StepProblem, TextKey> = {
  argsInvalid: 'workflows.argsInvalid',
  argsNotObject: 'workflows.argsNotObject',
  dependsOnLater: 'workflows.dependsOnLater',
};

interface StepCardProps {
  index: number;
  step: DraftStep;
  all: readonly DraftStep[];
  // The step as stored, with what its runs left; absent for a step not saved yet.
  stored: Step | undefined;
  problems: readonly StepProblem[];
  editable: boolean;
  // Approve and Retry start a run: not while one is under way or edits are unsaved.
  canAct: boolean;
  onChange: (change: Partial<DraftStep>) => void;
  onMove: (delta: number) => void;
  onRemove: () => void;
  onToggleDependency: (id: string) => void;
  onApprove: () => void;
  onRetry: () => void;
}

function Folded({ text, kind }: { text: string; kind: 'result' | 'error' }) {
  const { t } = useUi();
  const [open, setOpen] = useState(false);
  const { head, folded } = foldText(text);
  return (
    <div className={`wf-out wf-out-${kind}`} data-out={kind}>
      <span className="wf-out-label">{t(kind === 'result' ? 'workflows.result' : 'workflows.error')}</span>
      <pre>{open || !folded ? text : `${head}…`}</pre>
      {folded && (
        <button type="button" className="btn btn-small wf-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? t('workflows.showLess') : t('workflows.showAll', { n: text.split('\n').length })}
        </button>
      )}
    </div>
  );
}

export function StepCard(p: StepCardProps) {
  const { t } = useUi();
  const uid = useId();
  const s = p.step;
  const status = p.stored?.status ?? 'pending';
  const earlier = p.all.slice(0, p.index);
  // Dependencies on steps that are not before this one are listed too, to be unticked.
  const options = [...earlier, ...p.all.filter((x) => x.id !== s.id && !earlier.includes(x) && s.dependsOn.includes(x.id))];
  const label = (x: DraftStep) => `${p.all.indexOf(x) + 1}. ${x.name || x.id}`;
  const argsBad = p.problems.includes('argsInvalid') || p.problems.includes('argsNotObject');

  return (
    <li className={`wf-step wf-step-${status}`} data-step={s.id} data-status={status}>
      <div className="wf-step-head">
        <span className="wf-step-index" aria-hidden="true">
          {p.index + 1}
        </span>
        <input
          className="wf-step-name"
          aria-label={t('workflows.stepName', { n: p.index + 1 })}
          value={s.name}
          onChange={(e) => p.onChange({ name: e.target.value })}
          disabled={!p.editable}
        />
        <span className="badge" data-kind={s.type}>
          {s.type === 'tool_call' ? s.tool : s.type === 'approval' ? t('workflows.approval') : s.type}
        </span>
        <StatusBadge status={status} />
        {p.editable && (
          <span className="wf-step-moves">
            <button type="button" className="btn btn-small" aria-label={t('workflows.moveUp', { n: p.index + 1 })} onClick={() => p.onMove(-1)} disabled={p.index === 0}>
              ↑
            </button>
            <button
              type="button"
              className="btn btn-small"
              aria-label={t('workflows.moveDown', { n: p.index + 1 })}
              onClick={() => p.onMove(1)}
              disabled={p.index === p.all.length - 1}
            >
              ↓
            </button>
            <button type="button" className="btn btn-small btn-danger" aria-label={t('workflows.removeStep', { n: p.index + 1 })} onClick={p.onRemove}>
              ✕
            </button>
          </span>
        )}
      </div>

      {s.type === 'tool_call' && (
        <div className="wf-field">
          <label htmlFor={`${uid}-args`}>{t('workflows.args')}</label>
          <textarea
            id={`${uid}-args`}
            className="wf-args"
            spellCheck={false}
            rows={Math.min(8, Math.max(2, s.args.split('\n').length))}
            value={s.args}
            aria-invalid={argsBad}
            aria-describedby={argsBad ? `${uid}-args-error` : undefined}
            onChange={(e) => p.onChange({ args: e.target.value })}
            readOnly={!p.editable}
          />
        </div>
      )}
      {s.type === 'condition' && s.condition && <p className="muted">{t('workflows.condition', { text: s.condition })}</p>}

      {(options.length > 0 || s.dependsOn.length > 0) && (
        <fieldset className="wf-deps" disabled={!p.editable}>
          <legend>{t('workflows.dependsOn')}</legend>
          {options.map((x) => (
            <label key={x.id} className="wf-dep">
              <input type="checkbox" checked={s.dependsOn.includes(x.id)} onChange={() => p.onToggleDependency(x.id)} />
              {label(x)}
            </label>
          ))}
          {s.dependsOn
            .filter((d) => !p.all.some((x) => x.id === d))
            .map((d) => (
              <label key={d} className="wf-dep">
                <input type="checkbox" checked onChange={() => p.onToggleDependency(d)} />
                {d}
              </label>
            ))}
        </fieldset>
      )}

      {p.problems.map((problem) => (
        <p key={problem} className="form-error" id={problem.startsWith('args') ? `${uid}-args-error` : undefined}>
          {t(PROBLEM_TEXT[problem])}
        </p>
      ))}

      {p.stored?.result && <Folded text={p.stored.result} kind="result" />}
      {p.stored?.error && <Folded text={p.stored.error} kind="error" />}

      {p.stored && awaitingApproval(p.stored) && (
        <div className="row-start">
          <button type="button" className="btn btn-primary btn-small" name="approve" onClick={p.onApprove} disabled={!p.canAct}>
            {t('workflows.approve')}
          </button>
          <span className="muted">{t('workflows.approveNote')}</span>
        </div>
      )}
      {p.stored && retryable(p.stored) && (
        <div className="row-start">
          <button type="button" className="btn btn-small" name="retry" onClick={p.onRetry} disabled={!p.canAct}>
            {t('workflows.retry')}
          </button>
        </div>
      )}
    </li>
  );
}
