// The state of a save: a short line beside the button that started it.

import { useCallback, useState } from 'react';
import { useUi } from '../../../lib/ui';
import './SaveState.css';

export type Save = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved' } | { kind: 'failed'; message: string };

export function useSaveState(): [Save, (work: () => Promise<unknown>) => Promise<boolean>] {
  const { fail } = useUi();
  const [state, setState] = useState<Save>({ kind: 'idle' });
  const run = useCallback(async (work: () => Promise<unknown>) => {
    setState({ kind: 'saving' });
    try {
      await work();
      setState({ kind: 'saved' });
      return true;
    } catch (error) {
      setState({ kind: 'failed', message: fail(error) });
      return false;
    }
  }, [fail]);
  return [state, run];
}

export function SaveState({ state }: { state: Save }) {
  const { t } = useUi();
  if (state.kind === 'idle') return null;
  return (
    <span className={`save-state save-${state.kind}`} data-save={state.kind} role={state.kind === 'saving' ? undefined : 'status'}>
      {state.kind === 'failed' ? t('config.saveFailed', { error: state.message }) : t(`config.${state.kind}`)}
    </span>
  );
}

// The end of a panel's form: how the last save went, then the button that saves.
export function SaveRow({ state, wide = false, disabled = false }: { state: Save; wide?: boolean; disabled?: boolean }) {
  const { t } = useUi();
  return (
    <div className={wide ? 'row-end wide' : 'row-end'}>
      <SaveState state={state} />
      <button type="submit" className="btn btn-primary" disabled={state.kind === 'saving' || disabled}>
        {t('config.save')}
      </button>
    </div>
  );
}
