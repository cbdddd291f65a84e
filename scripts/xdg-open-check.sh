#!/usr/bin/env bash
# Installs the Debian package, makes Quillpost the handler of mailto: links for a throw-away
# user folder, opens a link with xdg-open on a virtual X display, checks that the installed
# program got the link as its one argument and keeps its files per user, saves a picture of
# the window, then removes the package again (when this script installed it). Needs root.
# Usage: scripts/xdg-open-check.sh [OUTPUT.png]   (default build-release/xdg-open.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-release/xdg-open.png}
link='mailto:ann@example.org?subject=Hello%20World&body=Hi'
fail() { echo "xdg-open-check: $*" >&2; exit 1; }

deb=$(scripts/package.sh)
cmake --build build --target qp_screengrab >&2

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
work=$(mktemp -d)
installed_here=
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${open_pid:-}" ] && kill "$open_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$installed_here" ] && apt-get remove -y quillpost >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -s quillpost >/dev/null 2>&1 || installed_here=yes
apt-get install -y "$deb" >/dev/null
[ -x /usr/bin/quillpost ] || fail "the package did not install /usr/bin/quillpost"

# A user of our own: the handler choice and the program's files stay in $work.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID || true
xdg-mime default quillpost.desktop x-scheme-handler/mailto
[ "$(xdg-mime query default x-scheme-handler/mailto)" = quillpost.desktop ] || fail "handler not registered"

Xvfb ":$display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb

# xdg-open runs in a session of its own, so the program it starts is found by that session.
setsid xdg-open "$link" >"$work/xdg-open.log" 2>&1 &
open_pid=$!
for _ in $(seq 100); do
  app_pid=$(ps -o pid=,comm= -s "$open_pid" | awk '$2 == "quillpost" {print $1}' | head -n1)
  [ -n "$app_pid" ] && break
  sleep 0.1
done
[ -n "$app_pid" ] || fail "xdg-open started no quillpost: $(cat "$work/xdg-open.log")"

mapfile -d '' argv <"/proc/$app_pid/cmdline"
[ "$(readlink "/proc/$app_pid/exe")" = /usr/bin/quillpost ] || fail "not the installed program"
[ "${#argv[@]}" -eq 2 ] && [ "${argv[1]}" = "$link" ] || fail "arguments were: ${argv[*]}"

mkdir -p "$(dirname "$out")"
build/tests/app/qp_screengrab "$out"
[ -d "$XDG_CONFIG_HOME/quillpost" ] || fail "no per-user folder $XDG_CONFIG_HOME/quillpost"
[ ! -e /usr/bin/quillpost.ini ] || fail "a profile file appeared beside the installed program"
echo "xdg-open-check: xdg-open started /usr/bin/quillpost with the link; picture in $out"
