// The page's one way to the desktop shell. The shell injects a relay into the
// app's own top-level page; requests and replies travel as DOM events on
// `document` whose detail is JSON text (see docs/bridge.md). No other page
// module talks to the shell.

export type BridgeError = unknown; // a message string or an object, exactly as the core sent it

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The button sets of a message dialog: the plain pairs by name, or labels of
// the page's choosing. Without `buttons` the dialog has one "Ok" button.
export type MessageButtons =
  | 'Ok'
  | 'OkCancel'
  | 'YesNo'
  | 'YesNoCancel'
  | { ok: string }
  | { okCancel: [string, string] }
  | { yesNoCancel: [string, string, string] };

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  buttons?: MessageButtons;
}

const REQUEST = 'quillery:request';
const REPLY = 'quillery:reply';
const EVENT = 'quillery:event';
const FIRST_REPLY_MARK = 'quillery:first-reply';
const FIRST_COMMIT_MARK = 'quillery:first-commit';
const SCRIPT_REPLY_MARK = 'quillery:first-script-reply';

// The request the page's document sends before any of its scripts runs
// (index.html): its command and the reply envelope, once it arrives.
interface EarlyRequest {
  cmd: string;
  reply: Promise<unknown>;
}

declare global {
  var __quilleryEarlyRequest: EarlyRequest | undefined;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  /** Sent once the page's first render was committed. */
  afterCommit: boolean;
}

const idPrefix = `page-${Math.random().toString(36).slice(2)}-`;
let nextId = 0;
const pending = new Map<string, Pending>();
const handlers = new Map<string, Map<number, EventHandler>>();
let nextHandlerId = 0;
let installed = false;
let committed = false;
let firstReplyMarked = false;
let scriptReplyMarked = false;

// The replies to the page's start-up burst (the requests its views send as
// they are first drawn) are handed to their callers together, in one task, so
// the views draw the loaded page once instead of once per reply. No reply is
// held longer than HELD_REPLY_LIMIT_MS: a slow answer does not keep the rest
// of the page waiting. The group stays known after that release until its
// last member is answered, so the page can tell when the whole burst is in.
const HELD_REPLY_LIMIT_MS = 250;

interface ReplyGroup {
  /** Requests sent from now on join the group. */
  open: boolean;
  /** Members not answered yet. */
  unanswered: Set<string>;
  /** Settlements of the members answered, in the order they arrived. */
  held: Array<() => void>;
  /** The held replies have been handed out; later ones go out as they arrive. */
  released: boolean;
  deadline: ReturnType<typeof setTimeout> | null;
  /** Resolves the promise beginReplyGroup returned. */
  finish: () => void;
}

let group: ReplyGroup | null = null;

function releaseGroup(): void {
  const released = group;
  if (!released || released.released) return;
  released.released = true;
  if (released.deadline !== null) clearTimeout(released.deadline);
  const held = released.held;
  released.held = [];
  for (const settleHeld of held) settleHeld();
  finishIfAnswered(released);
}

// A closed group whose every member has been answered and handed out is done.
function finishIfAnswered(done: ReplyGroup): void {
  if (done.open || !done.released || done.unanswered.size > 0) return;
  if (group === done) group = null;
  done.finish();
}

/** Marks the page's first render committed (for the start-up benchmark's marks). */
export function markFirstCommit(): void {
  if (committed) return;
  committed = true;
  performance.mark(FIRST_COMMIT_MARK);
}

/**
 * Starts holding the replies to the requests sent from now on, until
 * `endReplyGroup` is called and every one of them has been answered. The
 * promise resolves once every member's reply has been handed to its caller
 * (held ones at the release, later ones as they arrived), or when another
 * group replaces this one.
 */
export function beginReplyGroup(): Promise<void> {
  const previous = group;
  if (previous) {
    releaseGroup();
    group = null;
    previous.finish();
  }
  let finish = () => {};
  const done = new Promise<void>((resolve) => (finish = resolve));
  group = { open: true, unanswered: new Set(), held: [], released: false, deadline: null, finish };
  return done;
}

/** No further request joins the group; its replies go out once all have arrived. */
export function endReplyGroup(): void {
  if (!group) return;
  group.open = false;
  if (group.unanswered.size === 0) releaseGroup();
  else if (group.released) finishIfAnswered(group);
}

function parseDetail(event: Event): Record<string, unknown> | null {
  const detail = (event as CustomEvent).detail;
  if (typeof detail !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(detail);
    return parsed !== null && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// Resolves to the reply's value, or rejects with its error.
function settle(envelope: unknown, waiter: Pick<Pending, 'resolve' | 'reject'>): void {
  const reply = envelope as { ok?: unknown; value?: unknown; error?: unknown } | null | undefined;
  if (reply && reply.ok === true) waiter.resolve(reply.value);
  else waiter.reject(reply && 'error' in reply ? reply.error : 'malformed reply from the shell');
}

// The relay hands the shell's envelope on unread, so an envelope the page
// cannot read still names its request at the start of the detail: that
// request is answered as a malformed reply.
const LEADING_ID = /^\{"id":("(?:[^"\\]|\\.)*")/;
function unreadableReply(event: Event): Record<string, unknown> | null {
  const detail = (event as CustomEvent).detail;
  const id = typeof detail === 'string' ? LEADING_ID.exec(detail.slice(0, 1024)) : null;
  if (!id) return null;
  try {
    return { id: JSON.parse(id[1]) as unknown, reply: { ok: false, error: 'malformed reply' } };
  } catch {
    return null;
  }
}

function install(): void {
  if (installed) return;
  installed = true;
  document.addEventListener(REPLY, (event) => {
    const message = parseDetail(event) ?? unreadableReply(event);
    if (!message || typeof message.id !== 'string') return;
    const waiter = pending.get(message.id);
    if (!waiter) return; // someone else's request
    if (!firstReplyMarked) {
      // The start-up benchmark reads these marks: the page's first answer from
      // the shell (set by the document itself when its early request came
      // first), and the first answer to a request sent once the page's first
      // render was committed.
      firstReplyMarked = true;
      if (performance.getEntriesByName(FIRST_REPLY_MARK).length === 0) performance.mark(FIRST_REPLY_MARK);
    }
    if (!scriptReplyMarked && waiter.afterCommit) {
      scriptReplyMarked = true;
      performance.mark(SCRIPT_REPLY_MARK);
    }
    pending.delete(message.id);
    if (group?.unanswered.delete(message.id)) {
      if (group.released) {
        settle(message.reply, waiter);
        finishIfAnswered(group);
        return;
      }
      group.held.push(() => settle(message.reply, waiter));
      if (!group.open && group.unanswered.size === 0) releaseGroup();
      else group.deadline ??= setTimeout(releaseGroup, HELD_REPLY_LIMIT_MS);
      return;
    }
    settle(message.reply, waiter);
  });
  document.addEventListener(EVENT, (event) => {
    const message = parseDetail(event);
    if (!message || typeof message.event !== 'string') return;
    const forEvent = handlers.get(message.event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (error) {
        console.error(`handler of ${message.event} failed:`, error);
      }
    }
  });
}

function send(message: { kind: 'invoke' | 'shell'; cmd: string; args: unknown }): Promise<unknown> {
  install();
  const id = idPrefix + String(++nextId);
  if (group?.open) group.unanswered.add(id);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, afterCommit: committed });
    document.dispatchEvent(new CustomEvent(REQUEST, { detail: JSON.stringify({ id, message }) }));
  });
}

// Invokes an IPC command of the core by name. Resolves to the reply's value;
// rejects with the failure exactly as the core sent it (a string or an object).
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return (takeEarlyRequest(command, args) ?? send({ kind: 'invoke', cmd: command, args })) as Promise<T>;
}

// The document's early request stands for the first call of its command
// without arguments, so that answer is not asked for twice.
function takeEarlyRequest(command: string, args: Record<string, unknown>): Promise<unknown> | null {
  const early = globalThis.__quilleryEarlyRequest;
  if (!early || early.cmd !== command || Object.keys(args).length > 0) return null;
  globalThis.__quilleryEarlyRequest = undefined;
  return new Promise((resolve, reject) => {
    void early.reply.then((envelope) => settle(envelope, { resolve, reject }));
  });
}

// Calls a shell operation by name ("dialog.open", "event.listen", …). The
// shell refuses every operation the page is not allowed to call.
export function shellCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: 'shell', cmd: name, args }) as Promise<T>;
}

// Subscribes to an event the core emits. Resolves to a function that stops
// listening (page side and shell side).
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
  install();
  const handlerId = ++nextHandlerId;
  let forEvent = handlers.get(event);
  if (!forEvent) {
    forEvent = new Map();
    handlers.set(event, forEvent);
  }
  forEvent.set(handlerId, handler as EventHandler);
  const removeLocal = () => {
    const current = handlers.get(event);
    current?.delete(handlerId);
    if (current && current.size === 0) handlers.delete(event);
  };
  let shellId: number;
  try {
    shellId = await shellCommand<number>('event.listen', { event });
  } catch (error) {
    removeLocal();
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    removeLocal();
    shellCommand('event.unlisten', { event, id: shellId }).catch((error: unknown) => {
      console.error(`unlisten ${event} failed:`, error);
    });
  };
}

// An open dialog: the chosen path, a list of paths with `multiple`, or null when cancelled.
export function dialogOpen(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return shellCommand('dialog.open', { ...options });
}

// A save dialog: the chosen path, or null when cancelled.
export function dialogSave(options: SaveDialogOptions = {}): Promise<string | null> {
  return shellCommand('dialog.save', { ...options });
}

// A message dialog: resolves to the label of the button pressed (closing the
// dialog answers the Cancel, else the No, else the only button's label).
export function dialogMessage(message: string, options: MessageDialogOptions = {}): Promise<string> {
  return shellCommand('dialog.message', { ...options, message });
}

// Opens an http(s), mailto: or tel: address with the system's default program.
export function openUrl(url: string): Promise<void> {
  return shellCommand('opener.open_url', { url });
}
