#!/bin/sh
# Runs a test under a private session bus with an unlocked gnome-keyring Secret Service.
# Usage: run_with_keyring.sh TEST_EXECUTABLE [ARGS...]
set -e
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "gnome-keyring or dbus missing: running without a Secret Service" >&2
  exec "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"' run-with-keyring "$@"
