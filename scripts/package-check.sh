#!/usr/bin/env bash
# Builds the Debian package from an existing build (build/ unless given),
# runs lintian, desktop-file-validate and appstreamcli validate on it,
# installs it, starts /usr/bin/tarnel on a virtual display until its window
# shows, then purges it and checks that none of its files is left.
# Usage: scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build}")"
ID=io.github.tarnel.Tarnel
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

status="$(dpkg-query -W -f='${Status}' tarnel 2>/dev/null || true)"
if [[ "$status" == *" installed" ]]; then
  echo "package-check: tarnel is installed here, and this check installs and purges its own build." >&2
  echo "Remove it first: sudo dpkg --purge tarnel" >&2
  exit 1
fi

DEB="$(bash "$ROOT/scripts/package.sh" "$BUILD" | tail -1)"
# shellcheck source=/dev/null
. "$BUILD/packaging/release.env" # VERSION
echo "package: $DEB ($(du -k "$DEB" | cut -f1) KiB)"

WORK="$(mktemp -d)"
XVFB="" TARNEL="" INSTALLED=""
cleanup() {
  [ -n "$TARNEL" ] && kill "$TARNEL" 2>/dev/null
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  wait 2>/dev/null
  # A check that failed half-way leaves nothing installed, so it can run again.
  [ -n "$INSTALLED" ] && $SUDO dpkg --purge tarnel >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== validators"
# Errors and warnings fail.
lintian --fail-on error,warning --tag-display-limit 0 "$DEB"
dpkg-deb -x "$DEB" "$WORK/content"
desktop-file-validate "$WORK/content/usr/share/applications/$ID.desktop"
appstreamcli validate --no-net --explain "$WORK/content/usr/share/metainfo/$ID.metainfo.xml"
echo "  lintian, desktop-file-validate, appstreamcli: passed"

echo "== install"
INSTALLED=1
if ! $SUDO dpkg -i "$DEB" >"$WORK/dpkg.log" 2>&1; then
  # Dependencies missing: apt brings them and finishes the install.
  $SUDO apt-get install -y -q "$DEB" >>"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; exit 1; }
fi
dpkg-query -L tarnel | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done >"$WORK/files"
said="$(/usr/bin/tarnel --version)"
[ "$said" = "tarnel $VERSION" ] || { echo "tarnel --version said '$said', not 'tarnel $VERSION'" >&2; exit 1; }
echo "  /usr/bin/tarnel --version: $said"

echo "== the installed program opens its window"
n=99
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
while [ ! -S "/tmp/.X11-unix/X$n" ]; do
  kill -0 "$XVFB" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
mkdir -m 0700 "$WORK/home"
# The window is found by the class the desktop entry names.
class="$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/$ID.desktop)"
# FreeRDP is only recommended: the program is not linked to it and starts
# with it hidden (run as root: each library covered by /dev/null in a mount
# namespace of the program's own).
if readelf -dW /usr/bin/tarnel | grep NEEDED | grep -Ei "freerdp|winpr"; then
  echo "/usr/bin/tarnel is linked to FreeRDP, which the package only recommends" >&2
  exit 1
fi
hide=""
for lib in libfreerdp3.so.3 libfreerdp-client3.so.3 libwinpr3.so.3; do
  # awk reads to the end: leaving early would end ldconfig by SIGPIPE, a failure under pipefail.
  path="$(ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}')"
  [ -n "$path" ] && hide+="mount --bind /dev/null $(readlink -f "$path") && "
done
launch=(/usr/bin/tarnel)
if [ -n "$hide" ] && [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  launch=(unshare -m sh -c "${hide}exec /usr/bin/tarnel")
  echo "  FreeRDP hidden from it"
fi
env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME="$WORK/home" DISPLAY=":$n" "${launch[@]}" >"$WORK/tarnel.out" 2>&1 &
TARNEL=$!
# The bound is not a speed check: it only keeps a start that hangs from
# holding the test run forever.
tries=0
until DISPLAY=":$n" xdotool search --onlyvisible --class "^$class\$" >/dev/null 2>&1; do
  if ! kill -0 "$TARNEL" 2>/dev/null; then
    echo "tarnel ended before its window showed:" >&2
    cat "$WORK/tarnel.out" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1500 ]; then
    echo "no window of class $class after five minutes:" >&2
    cat "$WORK/tarnel.out" >&2
    exit 1
  fi
  sleep 0.2
done
echo "  a window of class $class shows: $(DISPLAY=":$n" xdotool search --onlyvisible --class "^$class\$" getwindowname)"
kill "$TARNEL"
wait "$TARNEL" 2>/dev/null || true
TARNEL=""

echo "== purge"
$SUDO dpkg --purge tarnel >>"$WORK/dpkg.log" 2>&1
INSTALLED=""
if dpkg-query -W -f='${Status}' tarnel >/dev/null 2>&1; then
  echo "tarnel is still known to dpkg after dpkg --purge" >&2
  exit 1
fi
left=0
while read -r f; do
  if [ -e "$f" ]; then echo "left behind: $f" >&2; left=1; fi
done <"$WORK/files"
[ "$left" -eq 0 ] || exit 1
echo "  $(wc -l <"$WORK/files") files installed, none left after the purge"
echo "package-check: passed"
