#!/bin/sh
# Runs a command against a throwaway GNOME Keyring on the current D-Bus
# session (start this script under dbus-run-session). HOME and the XDG
# folders point into a temporary folder, the login keyring is created with an
# empty password, and the daemon is stopped at the end. With --no-keyring as
# the first argument the daemon starts with no keyring at all, as on a desktop
# where none was ever created; without a display its prompt to create one
# fails at once.
set -eu
unlock=--unlock
if [ "${1:-}" = --no-keyring ]; then
  unlock=""
  shift
  unset DISPLAY WAYLAND_DISPLAY
fi
tmp=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf '\n' | gnome-keyring-daemon --foreground $unlock --components=secrets >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!

i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "gnome-keyring-daemon did not come up:" >&2
    cat "$tmp/daemon.log" >&2
    exit 1
  fi
  sleep 0.1
done

"$@"
