// A fake core for page tests: every command answers from a table (a value,
// or a function of the arguments), `fail(value)` rejects with that value, and
// a command missing from the table rejects as the bridge does.
//
// The test file itself mocks '../bridge' (vi.mock is hoisted per file) and
// passes the mocked invoke here.

import type { Mock } from 'vitest';

export type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export class Failure {
  constructor(readonly value: unknown) {}
}
export const fail = (value: unknown) => new Failure(value);

export function fakeCore(invoke: Mock, replies: Record<string, Reply>): void {
  invoke.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (!(command in replies)) throw `Command ${command} not found`;
    const reply = replies[command];
    const value = typeof reply === 'function' ? await (reply as (a: unknown) => unknown)(args ?? {}) : reply;
    if (value instanceof Failure) throw value.value;
    return value;
  });
}
