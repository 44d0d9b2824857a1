// The page's one clock: every delay of the interface (toasts, focus, the automatic passkey press, the copy button,
// the workspace's poll, the fetch of the modules that come later) runs through it, so that tests can move time on without waiting.

const timers = {
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
  // Just before the next frame is drawn.
  beforeFrame(fn) {
    const id = requestAnimationFrame(() => fn());
    return () => cancelAnimationFrame(id);
  },
  // After the next frame is drawn, when the page is idle (or a second later at the latest).
  whenIdle(fn) {
    let cancelled = false;
    const run = () => {
      if (!cancelled) fn();
    };
    requestAnimationFrame(() =>
      setTimeout(() => (typeof requestIdleCallback === 'function' ? requestIdleCallback(run, { timeout: 1000 }) : run()), 0),
    );
    return () => {
      cancelled = true;
    };
  },
};

let current = timers;

// Runs `fn` once after `ms` milliseconds; answers a function that cancels it.
export function after(ms, fn) {
  return current.after(ms, fn);
}

// Runs `fn` every `ms` milliseconds until the answered function is called. A clock without its own every() repeats
// through after().
export function every(ms, fn) {
  if (current.every) return current.every(ms, fn);
  let cancel = null;
  let stopped = false;
  const arm = () => {
    cancel = current.after(ms, () => {
      if (stopped) return;
      arm();
      fn();
    });
  };
  arm();
  return () => {
    stopped = true;
    cancel?.();
  };
}

// Runs `fn` once the page has drawn its next frame and is idle; answers a function that cancels it. A clock without
// its own whenIdle() runs it through after(0).
export function whenIdle(fn) {
  return current.whenIdle ? current.whenIdle(fn) : current.after(0, fn);
}

// Runs `fn` once just before the page draws its next frame, so that what it reads of the layout is the layout that
// frame computes anyway; answers a function that cancels it. A clock without its own beforeFrame() runs it through
// after(0).
export function beforeFrame(fn) {
  return current.beforeFrame ? current.beforeFrame(fn) : current.after(0, fn);
}

// Replaces the clock (an object with after(ms, fn) -> cancel, optionally every(ms, fn), beforeFrame(fn) and whenIdle(fn) -> cancel); without an
// argument, back to the browser's timers.
export function useClock(clock) {
  current = clock ?? timers;
}
