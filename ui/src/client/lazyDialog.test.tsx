import { act, cleanup, render, screen } from '@testing-library/react';
import { Suspense } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { lazyDialog, preloadDialogs } from './lazyDialog';

afterEach(cleanup);

function Hello({ name }: { name: string }) {
  return <div data-testid="hello">{`hello ${name}`}</div>;
}

describe('lazy dialogs', () => {
  it('draws a dialog whose code is in within the same commit, without suspending', async () => {
    let loads = 0;
    const Dialog = lazyDialog(async () => {
      loads += 1;
      return Hello;
    });
    await preloadDialogs();
    await Dialog.preload();
    expect(loads).toBe(1);
    render(
      <Suspense fallback={<div data-testid="fallback" />}>
        <Dialog name="there" />
      </Suspense>,
    );
    // No await: the content is there as the render returns.
    expect(screen.getByTestId('hello').textContent).toBe('hello there');
    expect(screen.queryByTestId('fallback')).toBeNull();
  });

  it('suspends until the code is in when opened before it was fetched, and fetches once', async () => {
    let loads = 0;
    let release: () => void = () => undefined;
    const Dialog = lazyDialog(() => {
      loads += 1;
      return new Promise<typeof Hello>((resolve) => (release = () => resolve(Hello)));
    });
    render(
      <Suspense fallback={<div data-testid="fallback" />}>
        <Dialog name="later" />
      </Suspense>,
    );
    expect(screen.getByTestId('fallback')).toBeTruthy();
    void Dialog.preload();
    await act(async () => release());
    expect((await screen.findByTestId('hello')).textContent).toBe('hello later');
    expect(loads).toBe(1);
  });

  it('leaves a failed fetch to the first opening, which tries again', async () => {
    let loads = 0;
    const Dialog = lazyDialog(async () => {
      loads += 1;
      if (loads === 1) throw new Error('offline');
      return Hello;
    });
    await expect(preloadDialogs()).resolves.toBeUndefined();
    expect(loads).toBe(1);
    render(
      <Suspense fallback={null}>
        <Dialog name="again" />
      </Suspense>,
    );
    expect((await screen.findByTestId('hello')).textContent).toBe('hello again');
    expect(loads).toBe(2);
  });
});
