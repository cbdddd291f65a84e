#!/bin/sh
# Runs a test program against a Secret Service of its own: gnome-keyring in a private D-Bus
# session, with an unlocked login collection in a private home, so that the user's keyring
# is never touched. The session's bus and keyring end with the program.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/qp-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
       XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" QP_PRIVATE_KEYRING=1
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@"
