// Short messages that confirm what just happened (a copy, a save) and go away by themselves.

import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import './Toast.css';

export const TOAST_MS = 3000;

type Tone = 'ok' | 'error';
type Show = (text: string, tone?: Tone) => void;

const ToastContext = createContext<Show>(() => {});

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<{ key: number; text: string; tone: Tone }[]>([]);
  const next = useRef(0);
  const timers = useRef(new Set<number>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((id) => window.clearTimeout(id));
  }, []);

  const show = useCallback<Show>((text, tone = 'ok') => {
    const key = (next.current += 1);
    setToasts((xs) => [...xs, { key, text, tone }]);
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      setToasts((xs) => xs.filter((x) => x.key !== key));
    }, TOAST_MS);
    timers.current.add(id);
  }, []);

  return (
    <ToastContext.Provider value={show}>
      {children}
      {/* Always present, so that screen readers announce what is added to it. */}
      <div className="toasts" role="status" aria-live="polite">
        {toasts.map((x) => (
          <p key={x.key} className={`toast toast-${x.tone}`}>
            {x.text}
          </p>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): Show {
  return useContext(ToastContext);
}
