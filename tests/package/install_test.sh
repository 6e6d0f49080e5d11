#!/usr/bin/env bash
# The artefacts of scripts/package as a user gets them, run in a network namespace of its own
# (tests/support/isolated):
#   install_test.sh deb        dpkg -i of dist/tavro_*.deb into this machine's system, then
#                              /usr/bin/tavro --hidden --virtual-deck started as a normal user
#                              with a fresh home until the UI answers with the deck connected,
#                              then dpkg --purge: nothing of Tavro is left but the user's data.
#                              Needs root and dpkg (CI runs it as root on a throwaway machine).
#   install_test.sh portable   the archive unpacked into a temporary folder, started the same
#                              way: its data stays in the folder.
# Skips (exit 77), saying why, when dist/ holds no artefact of this commit, when it cannot
# install, or when a tavro package is already installed here (it is never touched).
set -euo pipefail
mode=${1:?usage: install_test.sh deb|portable}
src=${TAVRO_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
dist=$src/dist
UI=http://127.0.0.1:5000

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [[ -f ${log:-} ]] && { echo "--- tavro's output ---"; cat "$log"; }; exit 1; }
ms() { date +%s%3N; }

# Only artefacts of this commit count: a dist/ left by an older build would test old code.
[[ -f $dist/source.txt ]] || skip "no dist/ here: run scripts/package first"
built_from=$(cat "$dist/source.txt")
head=$(git -C "$src" rev-parse HEAD 2>/dev/null || echo unknown)
[[ ${built_from%-dirty} == "$head" ]] ||
  skip "dist/ was built from $built_from, this tree is $head: run scripts/package again"
[[ $built_from == *-dirty ]] && echo "note: dist/ was built from a tree with uncommitted changes"

run_user=()
if [[ $(id -u) == 0 ]]; then
  run_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)  # nobody
fi
work=$(mktemp -d /tmp/tavro-package-test.XXXXXX)
home=$work/home
mkdir -p "$home/run"
chmod 0700 "$home/run"
pid=""
installed=0
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [[ $installed == 1 ]]; then dpkg --purge tavro >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/tavro.log

# start_tavro <executable>: as the test user with the fresh home, until the UI answers and the
# virtual deck is connected; prints the time to each.
start_tavro() {
  [[ ${#run_user[@]} == 0 ]] || chown -R 65534:65534 "$work"
  local t0; t0=$(ms)
  env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8 \
    http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost \
    "${run_user[@]}" "$1" --hidden --virtual-deck >"$log" 2>&1 &
  pid=$!
  local i
  for i in $(seq 1 300); do
    curl -fsS --max-time 1 "$UI/api/ping" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || fail "tavro ended before it answered"
    sleep 0.1
  done
  curl -fsS --max-time 1 "$UI/api/ping" >/dev/null || fail "no answer on $UI"
  echo "first start to the UI answering: $(($(ms) - t0)) ms"
  # Every other route wants the run's token, which Tavro writes to its runtime folder once it
  # serves; a user's script reads it there too.
  local token_file=$home/run/tavro/api-token token=""
  for i in $(seq 1 50); do
    [[ -s $token_file ]] && break
    sleep 0.1
  done
  token=$(cat "$token_file" 2>/dev/null) || fail "no token in $token_file"
  local auth=(-H "Authorization: Bearer $token")
  # Answers are read whole before they are searched: grep -q would end the pipe early, and
  # with pipefail curl's failed write would fail the check.
  local grid="" page=""
  for i in $(seq 1 300); do
    grid=$(curl -fsS --max-time 1 "${auth[@]}" "$UI/api/grid" 2>/dev/null) || grid=""
    [[ $grid == *'"status":true'* ]] && break
    sleep 0.1
  done
  [[ $grid == *'"status":true'* ]] || fail "the virtual deck never connected"
  echo "first start to the deck connected: $(($(ms) - t0)) ms"
  page=$(curl -fsS --max-time 2 "${auth[@]}" "$UI/") || fail "the UI page did not answer"
  [[ $page == *'static/js/app.js'* ]] || fail "the UI page is not served"
  # Without the token, only the page that says how to open Tavro.
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$UI/api/grid") == 401 ]] ||
    fail "a request without the token was not refused"
}

stop_tavro() {
  kill -TERM "$pid"
  local i
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "tavro still running 10 s after SIGTERM"
  wait "$pid" || fail "tavro ended with status $? after SIGTERM"
  pid=""
  # The virtual deck and the helpers end with it.
  sleep 0.2
  ! pgrep -f "$1" >/dev/null || fail "processes of $1 outlived tavro: $(pgrep -af "$1")"
}

# Everything named after Tavro in the system's folders (not the users' homes).
tavro_paths() { find /usr /etc /opt /var/lib /var/cache -iname '*tavro*' 2>/dev/null | sort; }

case $mode in
deb)
  deb=$(ls "$dist"/tavro_*.deb 2>/dev/null | head -n1)
  [[ -n $deb ]] || skip "no .deb in dist/: run scripts/package"
  command -v dpkg >/dev/null || skip "no dpkg on this machine"
  [[ -w /var/lib/dpkg/status ]] || skip "dpkg -i needs root (CI runs this test as root on a throwaway machine)"
  if dpkg-query -W -f='${Status}' tavro 2>/dev/null | grep -q 'installed'; then
    skip "a tavro package is installed on this machine: not touching it"
  fi
  before=$(tavro_paths)
  t0=$(ms)
  installed=1
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i $deb"; }
  echo "dpkg -i: $(($(ms) - t0)) ms"
  for f in /usr/bin/tavro /usr/lib/tavro/tavro-window /usr/lib/tavro/libtavro_tray.so \
           /usr/lib/tavro/tavro-deck-sim /usr/share/tavro/templates/index.html \
           /usr/share/tavro/default_config.json /usr/share/applications/app.tavro.Tavro.desktop \
           /usr/share/metainfo/app.tavro.Tavro.metainfo.xml /usr/lib/udev/rules.d/60-tavro-deck.rules \
           /usr/share/icons/hicolor/48x48/apps/tavro.png /usr/share/icons/hicolor/scalable/apps/tavro.svg; do
    [[ -e $f ]] || fail "$f is not installed"
  done
  [[ $(cat /usr/share/tavro/installed_as) == package ]] || fail "the package does not say it is one"

  start_tavro /usr/bin/tavro
  [[ -f $home/.config/Tavro/config.json ]] || fail "the user's data is not in ~/.config/Tavro"
  grep -q '\[INIT\] Virtual deck running on ' "$log" || fail "no virtual deck line"
  stop_tavro /usr/lib/tavro/

  t0=$(ms)
  dpkg --purge tavro >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge tavro"; }
  installed=0
  echo "dpkg --purge: $(($(ms) - t0)) ms"
  after=$(tavro_paths)
  [[ $before == "$after" ]] || fail "left after the purge: $(comm -13 <(echo "$before") <(echo "$after"))"
  while IFS= read -r entry; do
    path=/${entry#./}
    [[ -d $path && ! -L $path ]] && continue  # shared folders such as /usr/bin stay
    [[ ! -e $path && ! -L $path ]] || fail "$path is left after the purge"
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
  [[ -f $home/.config/Tavro/config.json ]] || fail "the purge took the user's data"
  ;;
portable)
  archive=$(ls "$dist"/tavro-*-linux-x86_64.tar.gz 2>/dev/null | head -n1)
  [[ -n $archive ]] || skip "no portable archive in dist/: run scripts/package"
  mkdir -p "$work/apps"
  tar -xzf "$archive" -C "$work/apps"
  folder=$work/apps/tavro
  [[ $(cat "$folder/share/tavro/installed_as") == portable ]] || fail "the archive does not say it is portable"
  start_tavro "$folder/tavro"
  grep -q '\[INIT\] Virtual deck running on ' "$log" || fail "no virtual deck line"
  # Its data stays in the folder, beside the executable.
  [[ -d $folder/bin/uploads && -d $folder/bin/virtual_deck ]] || fail "the data is not beside the executable"
  [[ ! -e $home/.config/Tavro ]] || fail "a portable run wrote to ~/.config/Tavro"
  stop_tavro "$folder/"
  ;;
*) echo "usage: install_test.sh deb|portable" >&2; exit 2 ;;
esac
echo "PASSED: $mode"
