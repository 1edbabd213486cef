export { appliedItem, appliedMetadata, isBatchable, profileNameForCandidate } from './appliedItem';
export { ApplyLayer } from './ApplyLayer';
export type { ApplyControllers } from './ApplyLayer';
export { MAX_BATCH } from './batch';
