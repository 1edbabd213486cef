// The command client: every view reaches the core and the window's shell
// through this module only.

export * from './commands';
export * from './dialogs';
export * from './errors';
export * from './images';
export * from './palette';
export * from './types';
export { PosterTile, placeholderStripes } from './PosterTile';
export type { PosterTileProps } from './PosterTile';
export { tabbables, useDialogFocus } from './dialogFocus';
export { onTabListKeyDown, tabKeyTarget, TAB_ID_ATTRIBUTE } from './tabKeys';
export { lazyDialog, preloadDialogs } from './lazyDialog';
export type { LazyDialog } from './lazyDialog';
export { stepsWhenIdle, whenIdle } from './idle';
