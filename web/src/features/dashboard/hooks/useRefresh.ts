// The Dashboard's refresh: every 5 s while shown; while hidden (another tab of the console, or
// the browser's tab in the background) only the first two ticks, then none until it is shown
// again, when it refreshes at once. Ctrl (or Cmd) + R refreshes too, in place of reloading
// the page.

import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef } from 'react';
import { refreshDashboard } from '../api/queries';
import { REFRESH_MS, refreshOnShow, refreshTick, type TickState } from '../utils/dashboard';

const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

export function useRefresh(active: boolean): () => void {
  const client = useQueryClient();
  const refresh = useCallback(() => void refreshDashboard(client), [client]);
  const state = useRef<TickState>({ hiddenTicks: 0 });
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    const id = window.setInterval(() => {
      const { refresh: go, next } = refreshTick(state.current, !activeRef.current || pageHidden());
      state.current = next;
      if (go) refresh();
    }, REFRESH_MS);
    return () => window.clearInterval(id);
  }, [refresh]);

  useEffect(() => {
    const shown = () => {
      if (!activeRef.current || pageHidden()) return;
      if (refreshOnShow(state.current)) refresh();
      state.current = { hiddenTicks: 0 };
    };
    shown();
    document.addEventListener('visibilitychange', shown);
    return () => document.removeEventListener('visibilitychange', shown);
  }, [active, refresh]);

  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.code !== 'KeyR' && e.key.toLowerCase() !== 'r') return;
      e.preventDefault();
      refresh();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active, refresh]);

  return refresh;
}
