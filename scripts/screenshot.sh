#!/usr/bin/env bash
# Opens the real windows on a virtual X display and saves a picture of each: the compose
# window, the address book and the settings window.
# Usage: scripts/screenshot.sh [OUTPUT-FOLDER]   (default docs/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs}")
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target qp_screengrab -j "$(nproc)"
mkdir -p "$out"

# A display number nobody uses.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done

work=$(mktemp -d)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb ":$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# The windows keep their account file, address book and window places in a folder of their
# own, with one account filled in as a user would.
cat > "$work/quillpost.ini" <<'INI'
[account1]
mailserver=smtp.example.org
userid=ann
name=Ann Example
replyto=ann@example.org
accountname=Work
security=starttls
login=ann@example.org
keyring=yes
INI
grab=$(realpath build/tests/app/qp_screengrab)
(cd "$work" && XDG_CONFIG_HOME="$work" DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
  "$grab" "$work/quillpost" "mailto:bob@example.org?subject=Minutes&body=Hello%20Bob%2C%0A%0Athe%20minutes%20are%20attached." "$out")
echo "Saved $out/quillpost.png, $out/addressbook.png and $out/settings.png"
