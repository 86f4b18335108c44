// Reset of every setting, after a confirmation; the page reloads shortly after.

import { useRef, useState } from 'react';
import { Dialog } from '../../../components/Dialog';
import { resetConfig } from '../../../lib/api/settings';
import { useUi } from '../../../lib/ui';
import './SystemPanel.css';

export const RELOAD_DELAY_MS = 1500;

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
