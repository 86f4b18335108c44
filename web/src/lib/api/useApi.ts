// The one way a component loads something from the server: the request starts with the
// component (or when its inputs change) and is aborted when it unmounts or the inputs
// change again, and an answer that comes after that is dropped.

import { useEffect, useState, type DependencyList } from 'react';

export type ApiState<T> =
  | { status: 'loading' }
  | { status: 'ok'; data: T }
  | { status: 'failed'; error: unknown };

export type Load<T> = (signal: AbortSignal) => Promise<T>;

// Starts load and reports how it ended, unless cancelled first. Returns the cancel function.
export function startRequest<T>(load: Load<T>, settle: (state: ApiState<T>) => void): () => void {
  const controller = new AbortController();
  let live = true;
  let pending: Promise<T>;
  try {
    pending = load(controller.signal);
  } catch (error) {
    pending = Promise.reject(error);
  }
  pending.then(
    (data) => {
      if (live) settle({ status: 'ok', data });
    },
    (error: unknown) => {
      if (live) settle({ status: 'failed', error });
    },
  );
  return () => {
    live = false;
    controller.abort();
  };
}

const LOADING = { status: 'loading' } as const;

// load is called again when deps change (as with useEffect), not when load itself does.
export function useApi<T>(load: Load<T>, deps: DependencyList = []): ApiState<T> {
  const [state, setState] = useState<ApiState<T>>(LOADING);
  useEffect(() => {
    setState(LOADING);
    return startRequest(load, setState);
  }, deps);
  return state;
}
