#!/usr/bin/env bash
# Builds the Debian package of Tarnel from a build directory (build/ unless
# given): the stripped program, its desktop entry, icons, metainfo, man page,
# copyright and changelog. Only the `tarnel` target is built, and only if it
# is out of date. Prints the package's path last.
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build}")"
ID=io.github.tarnel.Tarnel
MAINTAINER="The Tarnel developers <maintainers@users.noreply.c-seed-64b65386.example>"
# FreeRDP is loaded at run time (dlopen), so the library scan cannot see it;
# without it everything but remote desktops works.
RECOMMENDS="libfreerdp-client3-3, libfreerdp3-3, libwinpr3-3"

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target tarnel >/dev/null

# shellcheck source=/dev/null
. "$BUILD/packaging/release.env" # VERSION, RELEASE_DATE: from CMakeLists.txt
ARCH="$(dpkg --print-architecture)"
said="$("$BUILD/tarnel" --version)"
if [ "$said" != "tarnel $VERSION" ]; then
  echo "package: $BUILD/tarnel says '$said', the project's version is $VERSION" >&2
  exit 1
fi

umask 022
STAGE="$BUILD/package-root"
rm -rf "$STAGE"
mkdir -p "$STAGE/DEBIAN"
put() { # mode source destination (under the package root)
  install -D -m "$1" "$2" "$STAGE/$3"
}
# The symbols stay in build/tarnel for a debugger; the package gets none.
put 0755 "$BUILD/tarnel" usr/bin/tarnel
strip --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/tarnel"
put 0644 "$ROOT/packaging/$ID.desktop" "usr/share/applications/$ID.desktop"
put 0644 "$ROOT/packaging/$ID.svg" "usr/share/icons/hicolor/scalable/apps/$ID.svg"
mkdir -p "$STAGE/usr/share/icons/hicolor/48x48/apps"
rsvg-convert -w 48 -h 48 "$ROOT/packaging/$ID.svg" -o "$STAGE/usr/share/icons/hicolor/48x48/apps/$ID.png"
chmod 0644 "$STAGE/usr/share/icons/hicolor/48x48/apps/$ID.png"
put 0644 "$BUILD/packaging/$ID.metainfo.xml" "usr/share/metainfo/$ID.metainfo.xml"
put 0644 "$ROOT/packaging/copyright" usr/share/doc/tarnel/copyright
mkdir -p "$STAGE/usr/share/man/man1"
gzip -9n <"$BUILD/packaging/tarnel.1" >"$STAGE/usr/share/man/man1/tarnel.1.gz"
cat <<CHANGES | gzip -9n >"$STAGE/usr/share/doc/tarnel/changelog.gz"
tarnel ($VERSION) unstable; urgency=medium

  * Release $VERSION.

 -- $MAINTAINER  $(LC_ALL=C date -u -R -d "$RELEASE_DATE")
CHANGES
chmod 0644 "$STAGE/usr/share/man/man1/tarnel.1.gz" "$STAGE/usr/share/doc/tarnel/changelog.gz"

# Depends: what the program is linked against, as dpkg-shlibdeps names it.
# It wants a debian/control to read; an empty one will do.
SCAN="$(mktemp -d)"
trap 'rm -rf "$SCAN"' EXIT
mkdir "$SCAN/debian"
: >"$SCAN/debian/control"
DEPENDS="$(cd "$SCAN" && dpkg-shlibdeps -O "$STAGE/usr/bin/tarnel" 2>"$SCAN/warnings" | sed -n 's/^shlibs:Depends=//p')"
# Libraries linked but not used are worth knowing about, not failing on.
grep -v "^$" "$SCAN/warnings" >&2 || true
[ -n "$DEPENDS" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$STAGE/DEBIAN/control" <<CONTROL
Package: tarnel
Version: $VERSION
Architecture: $ARCH
Maintainer: $MAINTAINER
Installed-Size: $(du -sk --apparent-size "$STAGE/usr" | cut -f1)
Depends: $DEPENDS
Recommends: $RECOMMENDS
Section: net
Priority: optional
Homepage: https://github.com/tarnel/tarnel
Description: SSH, RDP and SFTP client with an encrypted vault
 Tarnel is a desktop client for people who look after servers and
 workstations: SSH terminals, RDP remote desktops and SFTP file access to
 saved hosts, side by side in tabs.
 .
 It keeps a connection manager with nested groups and an encrypted vault
 for every password and key, and imports MobaXterm sessions.
 .
 Remote desktops need FreeRDP 3 (recommended); without it SSH and SFTP work.
CONTROL
(cd "$STAGE" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$STAGE/DEBIAN/control" "$STAGE/DEBIAN/md5sums"

# Every file dated to the release, so the same build packs to the same bytes.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH="$(date -u -d "$RELEASE_DATE" +%s)"
find "$STAGE" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

DEB="$BUILD/tarnel_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$DEB"
