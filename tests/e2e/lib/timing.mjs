// Time in the end-to-end suites: every deadline is a base value in
// milliseconds multiplied by one factor from the environment,
// QUILLERY_TEST_TIME_SCALE (a positive number, default 1), so a slow or busy
// machine can be given more time without editing the suites:
//
//   QUILLERY_TEST_TIME_SCALE=3 ctest -R '^e2e_'
//
// A deadline is how long something may take to happen, never a pause: the
// suites wait for what they need to see (waitFor) and give up at the deadline
// with what they waited for and the last state they saw.

function timeScaleFrom(text) {
  if (text === undefined || text.trim() === '') return 1;
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) {
    throw new Error(`QUILLERY_TEST_TIME_SCALE must be a positive number, not ${JSON.stringify(text)}`);
  }
  return value;
}

export const TIME_SCALE = timeScaleFrom(process.env.QUILLERY_TEST_TIME_SCALE);

// A base deadline in milliseconds, scaled.
export const scaled = (ms) => Math.round(ms * TIME_SCALE);

// "20 s", "1.5 s": a scaled deadline as the errors name it.
export const seconds = (ms) => `${Number((ms / 1000).toFixed(1))} s`;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `check` until it returns a truthy value and resolves to that value.
// `timeout` is the base deadline (scaled here); `what` names what is awaited.
// `check` is passed `note(state)`: the last state noted goes into the error
// when the deadline passes. An error thrown by `check` ends the wait at once.
export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const limit = scaled(timeout);
  const deadline = Date.now() + limit;
  let last;
  let noted = false;
  const note = (state) => {
    last = state;
    noted = true;
  };
  for (;;) {
    const value = await check(note);
    if (value) return value;
    if (Date.now() > deadline) {
      const state = noted ? ` (last: ${typeof last === 'string' ? last : JSON.stringify(last)})` : '';
      throw new Error(`timed out after ${seconds(limit)} waiting for ${what}${state}`);
    }
    await sleep(interval);
  }
}
