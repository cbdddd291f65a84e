#!/usr/bin/env bash
# Builds the Debian package in build-release (Release, Debian's hardening flags, through
# ccache when present) and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QP_RELEASE_DIR:-build-release}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Debian's hardening flags, all of them (bind now included).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQP_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${QP_JOBS:-$(nproc)}" --target quillpost quillpost-send packed_docs >&2
rm -f "$dir"/quillpost_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$PWD/$dir"/quillpost_*.deb
