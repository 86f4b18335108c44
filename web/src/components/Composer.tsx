// The message box of an assistant (the Studio's, the shell assistant's): Enter sends,
// Shift+Enter starts a new line, and while a turn runs the send button is a Stop button
// (Escape in the box does the same).

import type { KeyboardEvent, ReactNode, RefObject } from 'react';
import { useUi } from '../lib/ui';
import './Composer.css';

interface ComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: () => void;
  // Keys the owner handles first (e.g. Tab to complete); true when it did.
  onKey?: (e: KeyboardEvent<HTMLTextAreaElement>) => boolean;
  placeholder: string;
  // The box grows with its lines between these two.
  rows: { min: number; max: number };
  running: boolean;
  // Stop was pressed and the server is ending the turn.
  stopping?: boolean;
  onStop: () => void;
  sendDisabled?: boolean;
  inputDisabled?: boolean;
  compact?: boolean;
  inputRef?: RefObject<HTMLTextAreaElement | null>;
  // Above the box (attachments, a message) and before it in its row (an attach button).
  above?: ReactNode;
  before?: ReactNode;
}

export function Composer(p: ComposerProps) {
  const { t } = useUi();
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (p.onKey?.(e)) return;
    // Escape stops the turn from the box itself.
    if (e.key === 'Escape' && p.running) {
      e.preventDefault();
      p.onStop();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      p.onSend();
    }
  };
  return (
    <form
      className={p.compact ? 'composer composer-compact' : 'composer'}
      onSubmit={(e) => {
        e.preventDefault();
        p.onSend();
      }}
    >
      {p.above}
      <div className="composer-row">
        {p.before}
        <textarea
          ref={p.inputRef}
          className="composer-input"
          value={p.value}
          rows={Math.min(p.rows.max, Math.max(p.rows.min, p.value.split('\n').length))}
          placeholder={p.placeholder}
          aria-label={p.placeholder}
          onChange={(e) => p.onChange(e.target.value)}
          onKeyDown={onKeyDown}
          disabled={p.inputDisabled}
        />
        {p.running ? (
          <button type="button" className="btn btn-stop" onClick={p.onStop} aria-disabled={p.stopping || undefined}>
            {p.stopping ? t('studio.stopping') : t('studio.stop')}
          </button>
        ) : (
          <button type="submit" className="btn btn-primary" disabled={p.sendDisabled}>
            {t('studio.send')}
          </button>
        )}
      </div>
    </form>
  );
}
