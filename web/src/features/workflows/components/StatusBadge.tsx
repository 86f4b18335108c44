import type { TextKey } from '../../../lib/i18n';
import { useUi } from '../../../lib/ui';

const KNOWN = ['pending', 'running', 'awaiting_approval', 'done', 'failed', 'skipped'] as const;

// The status of a workflow or a step, in words and in its colour.
export function StatusBadge({ status }: { status: string }) {
  const { t } = useUi();
  const known = (KNOWN as readonly string[]).includes(status);
  return (
    <span className={`wf-status wf-status-${known ? status : 'other'}`} data-status={status}>
      {known ? t(`workflows.status.${status}` as TextKey) : status || '—'}
    </span>
  );
}
