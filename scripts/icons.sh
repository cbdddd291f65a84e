#!/usr/bin/env bash
# Renders the application icon's PNG sizes from data/icons/quillpost.svg. The PNGs are kept in
# the repository, so building needs no converter; run this after changing the drawing.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing: apt-get install librsvg2-bin" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
  dir="data/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" data/icons/quillpost.svg -o "$dir/quillpost.png"
done
