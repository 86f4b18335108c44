// The prompt raised when a command of the assistant needed a sudo password: the command to run
// by hand, with a copy button.

import { Dialog } from '../../../components/Dialog';
import { useToast } from '../../../components/Toast';
import { useUi } from '../../../lib/ui';
import './SudoDialog.css';

export function SudoDialog({ command, onClose }: { command: string; onClose: () => void }) {
  const { t } = useUi();
  const toast = useToast();
  const copy = () => {
    if (!navigator.clipboard) return toast(t('md.copyFailed'), 'error');
    navigator.clipboard.writeText(command).then(
      () => toast(t('md.copied')),
      () => toast(t('md.copyFailed'), 'error'),
    );
  };
  return (
    <Dialog role="alertdialog" labelledBy="sudo-title" contained className="sudo" boxClassName="sudo-box" onClose={onClose}>
      <h3 id="sudo-title">{t('studio.sudoTitle')}</h3>
      <p>{t('studio.sudoText')}</p>
      <pre className="sudo-command">{command}</pre>
      <div className="row-end">
        <button type="button" className="btn" onClick={copy}>
          {t('md.copy')}
        </button>
        <button type="button" className="btn btn-primary" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Dialog>
  );
}
