// Work the page does when it has a moment to spare: in an idle period where
// the web view offers them, else shortly after the current task.

const IDLE_TIMEOUT_MS = 2000;
const FALLBACK_DELAY_MS = 250;

export function whenIdle(run: () => void): void {
  if (typeof globalThis.requestIdleCallback === 'function') globalThis.requestIdleCallback(() => run(), { timeout: IDLE_TIMEOUT_MS });
  else setTimeout(run, FALLBACK_DELAY_MS);
}

/**
 * Runs the steps one per idle moment, in order, while `wanted()` holds: a
 * long piece of work split so none of its steps holds the page for long.
 */
export function stepsWhenIdle(steps: ReadonlyArray<() => void>, wanted: () => boolean = () => true): void {
  const next = (at: number) => {
    if (at >= steps.length || !wanted()) return;
    steps[at]();
    whenIdle(() => next(at + 1));
  };
  whenIdle(() => next(0));
}
