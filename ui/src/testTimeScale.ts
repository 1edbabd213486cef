// QUILLERY_TEST_TIME_SCALE when it holds a positive number, else 1: the
// factor every deadline in the tests is multiplied by.
export function testTimeScale(): number {
  const env = (globalThis as { process?: { env?: Record<string, string | undefined> } }).process?.env;
  const value = Number(env?.QUILLERY_TEST_TIME_SCALE);
  return Number.isFinite(value) && value > 0 ? value : 1;
}
