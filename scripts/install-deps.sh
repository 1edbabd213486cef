#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Idempotent: when every package is already present nothing is fetched and
# `apt-get update` is not run. Works as root or through sudo.
# The package lists live in scripts/packages/*.txt, one package a line
# ('#' starts a comment), so each area of the project keeps its own list.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# The page build needs Node.js 20.19 or later with npm (Debian 12's own
# nodejs is older and comes without npm): say so before a build fails on it.
check_node() {
  local version
  if ! version=$(node --version 2>/dev/null) || ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: the page build needs Node.js 20.19 or later with npm on the PATH" >&2
    return 1
  fi
  local major minor
  IFS=. read -r major minor _ <<<"${version#v}"
  if ((major < 20 || (major == 20 && minor < 19))); then
    echo "install-deps: the page build needs Node.js 20.19 or later; found $version" >&2
    return 1
  fi
}

if ((${#missing[@]} == 0)); then
  check_node
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
check_node
