// The card inside a tool block whose call waits for approval: what the call would do, the
// rule that holds it, and Allow, Deny, or "Always allow" with the pattern to remember
// (editable). Every control is reachable from the keyboard; Allow takes the focus when the
// card appears, Escape denies.

import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { answerApproval, askNotificationPermission, setNotificationText, useApprovalFor, type Remember } from '../lib/approvals';
import { useUi } from '../lib/ui';
import './ApprovalCard.css';

export function ApprovalCard({ toolCallId }: { toolCallId: string }) {
  const { t } = useUi();
  const req = useApprovalFor(toolCallId);
  useEffect(() => setNotificationText((r) => t('approval.notification', { tool: r.tool, subject: r.subject })), [t]);
  if (!req) return null;
  return <Card key={req.id} toolCallId={toolCallId} />;
}

function Card({ toolCallId }: { toolCallId: string }) {
  const { t, fail } = useUi();
  const req = useApprovalFor(toolCallId)!;
  const [pattern, setPattern] = useState(req.suggestion);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const allow = useRef<HTMLButtonElement>(null);
  const title = useId();
  const patternId = useId();

  useEffect(() => {
    allow.current?.focus({ preventScroll: true });
  }, []);

  const answer = async (decision: 'allow' | 'deny', remember: Remember) => {
    setBusy(true);
    setError(null);
    askNotificationPermission();
    try {
      await answerApproval(req.id, decision, remember, remember === 'always' ? pattern.trim() : undefined);
    } catch (e) {
      setError(fail(e));
      setBusy(false);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && !busy) {
      e.preventDefault();
      void answer('deny', 'once');
    }
  };

  return (
    <div className="approval" role="group" aria-labelledby={title} data-approval={req.id} onKeyDown={onKey}>
      <p className="approval-title" id={title}>
        {t('approval.title')}
      </p>
      <pre className="approval-subject">{req.subject || req.tool}</pre>
      <p className="approval-rule muted">{t('approval.rule', { rule: req.rule })}</p>
      <div className="approval-actions">
        <button ref={allow} type="button" className="btn btn-small btn-primary" name="approval-allow" disabled={busy} onClick={() => void answer('allow', 'once')}>
          {t('approval.allow')}
        </button>
        <button type="button" className="btn btn-small" name="approval-deny" disabled={busy} onClick={() => void answer('deny', 'once')}>
          {t('approval.deny')}
        </button>
      </div>
      {req.suggestion !== '' && (
        <div className="approval-always">
          <label htmlFor={patternId}>{t('approval.pattern')}</label>
          <input id={patternId} name="approval-pattern" className="input" value={pattern} spellCheck={false} disabled={busy} onChange={(e) => setPattern(e.target.value)} />
          <button
            type="button"
            className="btn btn-small"
            name="approval-always"
            disabled={busy || pattern.trim() === ''}
            onClick={() => void answer('allow', 'always')}
          >
            {t('approval.always', { pattern: pattern.trim() })}
          </button>
        </div>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
