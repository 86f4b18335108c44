// A panel that slides in from the right edge of the window (or of its screen, when contained),
// over what is there: lists that belong beside a screen without being part of it.

import type { ReactNode } from 'react';
import { useUi } from '../lib/ui';
import { Modal, type ModalProps } from './Modal';
import './Drawer.css';

interface DrawerProps extends Omit<ModalProps, 'role' | 'labelledBy'> {
  // Its id names the drawer for assistive technology.
  title: ReactNode;
  id: string;
}

export function Drawer({ title, id, children, onClose, ...rest }: DrawerProps) {
  const { t } = useUi();
  return (
    <Modal kind="drawer" labelledBy={`${id}-title`} onClose={onClose} {...rest}>
      <div className="drawer-head">
        <h2 id={`${id}-title`}>{title}</h2>
        <button type="button" className="btn btn-small" onClick={onClose} aria-label={t('common.close')}>
          ×
        </button>
      </div>
      <div className="drawer-body">{children}</div>
    </Modal>
  );
}
