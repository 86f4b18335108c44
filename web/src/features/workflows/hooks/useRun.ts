// A streamed run of one workflow from the panel: each event updates the workflow shown, a
// step's result is read once the step has ended, and the closing event brings the stored
// state. Leaving the screen stops the reading, not the run.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../../lib/api/client';
import { getWorkflow, runWorkflow, type Workflow } from '../../../lib/api/workflows';
import { storeWorkflow, workflowQuery } from '../api/queries';
import { applyRunEvent } from '../utils/steps';

export interface Run {
  running: boolean;
  error: string | null;
  // Runs from the top or continues; `first` (an approval) is done before the run starts.
  start: (mode: 'execute' | 'continue', first?: () => Promise<unknown>) => Promise<void>;
}

export function useRun(id: string): Run {
  const client = useQueryClient();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);

  const start = useCallback(
    async (mode: 'execute' | 'continue', first?: () => Promise<unknown>) => {
      if (abort.current) return;
      const ctl = new AbortController();
      abort.current = ctl;
      setRunning(true);
      setError(null);
      const key = workflowQuery(id).queryKey;
      const update = (f: (wf: Workflow) => Workflow) => client.setQueryData<Workflow>(key, (wf) => (wf ? f(wf) : wf));
      try {
        if (first) await first();
        await runWorkflow(
          id,
          mode,
          (ev) => {
            if (ev.event === 'workflow_done') {
              if (ev.workflow) storeWorkflow(client, ev.workflow);
              else update((wf) => applyRunEvent(wf, ev));
              return;
            }
            update((wf) => applyRunEvent(wf, ev));
            if (ev.event !== 'done' && ev.event !== 'failed') return;
            // The step's result and error are stored before its event is sent; the statuses
            // of the events that came since stay as they are.
            const stepId = ev.step.id;
            void getWorkflow(id, ctl.signal)
              .then((stored) => {
                const s = stored.steps.find((x) => x.id === stepId);
                if (!s) return;
                update((wf) => ({
                  ...wf,
                  steps: wf.steps.map((x) => (x.id === stepId ? { ...s, status: x.status } : x)),
                }));
              })
              .catch(() => {});
          },
          ctl.signal,
        );
      } catch (e) {
        if (!ctl.signal.aborted) setError(errorText(e));
      } finally {
        abort.current = null;
        if (!ctl.signal.aborted) {
          setRunning(false);
          void client.invalidateQueries({ queryKey: key }, { cancelRefetch: false });
        }
      }
    },
    [client, id],
  );

  return { running, error, start };
}
