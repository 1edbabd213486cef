// The operation lock: page writes run one at a time. The predicates read the
// controllers' flags at the moment they are asked, never a copy taken when a
// view was drawn.

/** The flags of the controllers that write (each absent flag counts as false). */
export interface LockFlags {
  /** apply_match runs. */
  applyBusy: boolean;
  /** A single apply is being prepared, confirmed or run (set before its first request). */
  applyInFlight: boolean;
  /** A batch is being prepared, applied or undone. */
  batchBusy: boolean;
  /** The batch run guard is taken. */
  batchInFlight: boolean;
  /** A single undo runs. */
  undoBusy: boolean;
  /** A replace runs for some item. */
  replaceRunning: boolean;
  /** The replace run guard is taken. */
  replaceInFlight: boolean;
  /** A TV shared-sidecar refresh runs, its own confirmation included. */
  tvRefreshBusy: boolean;
  /** An apply plan awaits confirmation. */
  pendingApply: boolean;
  /** A batch awaits confirmation. */
  pendingBatch: boolean;
  /** A replace plan awaits confirmation. */
  pendingReplace: boolean;
}

export const NO_FLAGS: LockFlags = {
  applyBusy: false,
  applyInFlight: false,
  batchBusy: false,
  batchInFlight: false,
  undoBusy: false,
  replaceRunning: false,
  replaceInFlight: false,
  tvRefreshBusy: false,
  pendingApply: false,
  pendingBatch: false,
  pendingReplace: false,
};

/** True while any write operation runs or is being prepared. */
export function isDestructiveOpActive(f: LockFlags): boolean {
  return (
    f.applyBusy ||
    f.applyInFlight ||
    f.batchBusy ||
    f.batchInFlight ||
    f.undoBusy ||
    f.replaceRunning ||
    f.replaceInFlight ||
    f.tvRefreshBusy
  );
}

/** True while an apply plan, a batch or a replace plan awaits confirmation. */
export function isDestructiveOpPending(f: LockFlags): boolean {
  return f.pendingApply || f.pendingBatch || f.pendingReplace;
}

export interface OperationLock {
  activeDestructiveOp(): boolean;
  pendingDestructiveOp(): boolean;
  /** Match all, apply this match, apply matched, every undo, clearing history, the TV refresh. */
  refusesNewOperation(matchAllBusy: boolean): boolean;
  /** Confirming an apply or a batch: only a running operation refuses (its own pending plan does not). */
  refusesConfirm(): boolean;
  /** Preparing a replace. */
  refusesPrepareReplace(): boolean;
  /** Confirming a replace. */
  refusesConfirmReplace(): boolean;
}

/** A lock over flags read afresh on every question. */
export function createOperationLock(readFlags: () => LockFlags): OperationLock {
  return {
    activeDestructiveOp: () => isDestructiveOpActive(readFlags()),
    pendingDestructiveOp: () => isDestructiveOpPending(readFlags()),
    refusesNewOperation: (matchAllBusy) => {
      const f = readFlags();
      return matchAllBusy || isDestructiveOpActive(f) || isDestructiveOpPending(f);
    },
    refusesConfirm: () => isDestructiveOpActive(readFlags()),
    refusesPrepareReplace: () => {
      const f = readFlags();
      return isDestructiveOpActive(f) || f.pendingApply || f.pendingBatch;
    },
    refusesConfirmReplace: () => {
      const f = readFlags();
      return (
        f.applyBusy ||
        f.applyInFlight ||
        f.batchBusy ||
        f.batchInFlight ||
        f.pendingApply ||
        f.pendingBatch ||
        f.undoBusy ||
        f.tvRefreshBusy ||
        f.replaceRunning ||
        f.replaceInFlight
      );
    },
  };
}

/**
 * Controllers register a reader of their own flags; the lock merges every
 * registered reader each time it is asked.
 */
export class LockSources {
  private readonly sources = new Map<string, () => Partial<LockFlags>>();

  register(name: string, read: () => Partial<LockFlags>): () => void {
    this.sources.set(name, read);
    return () => {
      if (this.sources.get(name) === read) this.sources.delete(name);
    };
  }

  read(): LockFlags {
    const merged: LockFlags = { ...NO_FLAGS };
    for (const read of this.sources.values()) {
      const part = read();
      for (const key of Object.keys(part) as (keyof LockFlags)[]) {
        if (part[key]) merged[key] = true;
      }
    }
    return merged;
  }
}
