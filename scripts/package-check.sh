#!/usr/bin/env bash
# Builds the Debian package and checks it: its file list, the desktop entry, the AppStream
# entry, the manual pages, lintian, and the packaged programs run from an unpacked tree.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(scripts/package.sh)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in usr/bin/quillpost usr/bin/quillpost-send \
            usr/share/applications/quillpost.desktop \
            usr/share/metainfo/org.example.quillpost.metainfo.xml \
            usr/share/man/man1/quillpost.1.gz usr/share/man/man1/quillpost-send.1.gz \
            usr/share/doc/quillpost/copyright usr/share/doc/quillpost/changelog.Debian.gz \
            usr/share/icons/hicolor/scalable/apps/quillpost.svg \
            usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/quillpost.png; do
  grep -qx "\./$path" <<<"$listing" || fail "$path is missing from the package"
done
outside=$(grep -v '^\./usr/' <<<"$listing" | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"

dpkg -x "$deb" "$tree"
desktop-file-validate "$tree/usr/share/applications/quillpost.desktop"
appstreamcli validate --no-net --pedantic "$tree/usr/share/metainfo/org.example.quillpost.metainfo.xml"
for page in "$tree"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
file "$tree/usr/bin/quillpost" "$tree/usr/bin/quillpost-send" | grep -q "not stripped" && fail "programs not stripped"

version=$(sed -n 's/^project(Quillpost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$("$tree/usr/bin/quillpost-send" --version)" = "quillpost-send $version" ] || fail "quillpost-send --version"
[ "$("$tree/usr/bin/quillpost" --version)" = "quillpost $version" ] || fail "quillpost --version"
# Every option that --help lists has its entry in the manual page.
page=$(zcat "$tree/usr/share/man/man1/quillpost-send.1.gz" | sed 's/\\-/-/g')
for option in $("$tree/usr/bin/quillpost-send" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$page" || fail "quillpost-send.1 does not describe $option"
done

# Not meant for the Debian archive: there is no bug that asks for the package.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$deb"
echo "package-check: $(basename "$deb") is sound"
