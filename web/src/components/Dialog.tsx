// A dialog box in the middle of the window (or of its screen, when contained): the SSH
// connections, the sudo prompt, the reset confirmation.

import { Modal, type ModalProps } from './Modal';
import './Dialog.css';

export function Dialog(props: ModalProps) {
  return <Modal kind="dialog" {...props} />;
}
