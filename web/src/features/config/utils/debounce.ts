// A call that waits until its arguments have stopped changing for `ms` milliseconds, then runs
// once with the last of them.

export interface Debounced<A> {
  call(arg: A): void;
  // Runs a waiting call now (e.g. when the panel closes); nothing when none waits.
  flush(): void;
  cancel(): void;
  pending(): boolean;
}

export function debounce<A>(run: (arg: A) => void, ms: number): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last: { arg: A } | null = null;
  const fire = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const waiting = last;
    last = null;
    if (waiting) run(waiting.arg);
  };
  return {
    call(arg) {
      last = { arg };
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(fire, ms);
    },
    flush: fire,
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      last = null;
    },
    pending: () => last !== null,
  };
}
