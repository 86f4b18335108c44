// What the dialog and the drawer share: a backdrop that closes the box when pressed, and the
// focus kept inside the box while it is open.

import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from 'react';

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

export interface ModalProps {
  onClose: () => void;
  // The id of the box's title (and of its text, for an alert).
  labelledBy: string;
  describedBy?: string;
  role?: 'dialog' | 'alertdialog';
  // Covers the screen it belongs to (its nearest positioned parent) instead of the window.
  contained?: boolean;
  // Takes the focus when the box opens; else the box's first control does.
  initialFocus?: RefObject<HTMLElement | null>;
  // Extra classes of the backdrop and of the box.
  className?: string;
  boxClassName?: string;
  children: ReactNode;
}

// The focus moves into the box when it opens, Tab and Shift+Tab go round inside it, Escape
// closes it, and once it is gone the focus goes back to where it was before.
export function Modal({ kind, ...p }: ModalProps & { kind: 'dialog' | 'drawer' }) {
  const box = useRef<HTMLDivElement>(null);
  const initialFocus = p.initialFocus;

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = box.current;
    if (el) (initialFocus?.current ?? focusables(el)[0] ?? el).focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, [initialFocus]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      p.onClose();
      return;
    }
    if (e.key !== 'Tab' || !box.current) return;
    const list = focusables(box.current);
    if (list.length === 0) {
      e.preventDefault();
      return;
    }
    const at = list.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === -1 || at === list.length - 1 ? 0 : at + 1;
    e.preventDefault();
    list[next]!.focus();
  };

  const classes = (base: string, extra?: string) => [base, extra].filter(Boolean).join(' ');
  return (
    <div
      className={classes(`${kind}-backdrop${p.contained ? ` ${kind}-backdrop-contained` : ''}`, p.className)}
      onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}
    >
      <div
        ref={box}
        className={classes(kind, p.boxClassName)}
        role={p.role ?? 'dialog'}
        aria-modal="true"
        aria-labelledby={p.labelledBy}
        aria-describedby={p.describedBy}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {p.children}
      </div>
    </div>
  );
}
