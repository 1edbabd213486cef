// Readers of the app's processes for the benchmark scripts and the suites:
// resident memory, children, command names and environments, from /proc.
import { execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, readdirSync, readFileSync } from 'node:fs';

export function rssKiB(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
    return line ? Number(line.split(/\s+/)[1]) : NaN;
  } catch {
    return NaN;
  }
}

export function children(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export const comm = (pid) => (existsSync(`/proc/${pid}/comm`) ? readFileSync(`/proc/${pid}/comm`, 'utf8').trim() : '');

/** The app's child process whose command name starts with `prefix` (e.g. "WebKitWebProces"). */
export const childNamed = (pid, prefix) => children(pid).find((k) => comm(k).startsWith(prefix));

/** The environment a process started with, as a map. */
export function environ(pid) {
  const entries = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
  return new Map(entries.map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
}

/**
 * Whether the app finds a GPU within reach (app/shell/painting.h): a render
 * node this user can open, or the NVIDIA driver's control device.
 */
export function gpuWithinReach() {
  let nodes = [];
  try {
    nodes = readdirSync('/dev/dri').filter((n) => n.startsWith('renderD'));
  } catch {
    // no /dev/dri: no render node
  }
  const openable = (path) => {
    try {
      accessSync(path, constants.R_OK | constants.W_OK);
      return true;
    } catch {
      return false;
    }
  };
  return nodes.some((n) => openable(`/dev/dri/${n}`)) || existsSync('/dev/nvidiactl');
}
