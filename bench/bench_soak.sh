#!/usr/bin/env bash
# Soak: bench_soak (1,000 messages through one component), then 200 quillpost-send
# processes, 20 at a time, against one aiosmtpd: every message must be stored exactly once.
#   bench/bench_soak.sh [BUILD-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
"$build/bench/bench_soak"

processes=200
parallel=20
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mail"
/usr/bin/python3 tests/support/smtp_server.py "$work/mail" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "aiosmtpd did not start" >&2; exit 1; }
printf '[account1]\r\nmailserver=127.0.0.1:%s\r\nuserid=soak\r\nname=Soak\r\nreplyto=soak@example.org\r\n' "$port" >"$work/quillpost.ini"
start=$(date +%s.%N)
seq "$processes" | xargs -P "$parallel" -I{} sh -c \
  'echo "body {}" | "$1" --config "$2" --quiet --subject "concurrent {}" to@example.org || echo "send {} failed: $?" >&2' \
  _ "$build/src/app/quillpost-send" "$work/quillpost.ini"
end=$(date +%s.%N)
stored=$(find "$work/mail" -name '*.envelope' | wc -l)
once=$(cat "$work/mail"/*.eml 2>/dev/null | grep -a '^Subject: concurrent ' | sort | uniq -c | awk '$1 == 1' | wc -l)
twice=$(cat "$work/mail"/*.eml 2>/dev/null | grep -a '^Subject: concurrent ' | sort | uniq -d | wc -l)
printf '%d quillpost-send processes, %d at a time, in %.2f s: %d stored, %d subjects once, %d more than once\n' \
  "$processes" "$parallel" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$stored" "$once" "$twice"
[ "$stored" -eq "$processes" ] && [ "$once" -eq "$processes" ] && [ "$twice" -eq 0 ] || { echo "FAILED" >&2; exit 1; }
