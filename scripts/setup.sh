#!/usr/bin/env bash
# Installs every system and npm package that building, running and testing
# Tarnel needs. Safe to run again: each step checks before it changes anything.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# FreeRDP 3 lives in bookworm-backports. Copy the machine's own Debian source
# entry and change only its suite, so no mirror host is ever written here.
BACKPORTS=/etc/apt/sources.list.d/tarnel-backports.sources
if [ ! -f "$BACKPORTS" ]; then
  src=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -Eq '^Suites:.*\bbookworm\b' "$f"; then src="$f"; break; fi
  done
  if [ -n "$src" ]; then
    # First stanza that carries the plain bookworm suite.
    awk 'BEGIN{RS="";ORS="\n\n"} /Suites:[^\n]*bookworm( |\n|$)/ && !/security/ {print; exit}' "$src" |
      sed -E 's/^Suites:.*/Suites: bookworm-backports/' | $SUDO tee "$BACKPORTS" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    line=$(grep -E '^deb .* bookworm( |$)' /etc/apt/sources.list | head -1 || true)
    if [ -n "$line" ]; then
      echo "$line" | sed -E 's/ bookworm( |$)/ bookworm-backports\1/' |
        $SUDO tee /etc/apt/sources.list.d/tarnel-backports.list >/dev/null
      $SUDO touch "$BACKPORTS"
    fi
  fi
  $SUDO apt-get update -q
fi

PACKAGES=(
  # build
  cmake ninja-build g++ clang pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev libssl-dev libargon2-dev
  libssh-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev
  libturbojpeg0-dev libcpp-httplib-dev libx11-dev
  # real peers and the desktop under test
  xvfb xauth webkit2gtk-driver openssh-server openssh-client openssl argon2 imagemagick sqlite3
  libpam0g-dev
  dbus-x11 at-spi2-core procps iproute2 python3
  # a login shell besides bash for the shell-integration tests
  zsh
  # the RDP tests' and benchmarks' helpers on the server's display
  x11-xserver-utils xdotool xclip
  # the Debian package: its dependency scan, icon, and the validators
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream
)
BACKPORT_PACKAGES=(freerdp3-dev freerdp3-shadow-x11 freerdp3-x11 winpr3-utils)

missing=()
for p in "${PACKAGES[@]}" "${BACKPORT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${PACKAGES[@]}"
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORT_PACKAGES[@]}"
fi

# npm packages of the page and of the end-to-end tests (lock files pin them).
for dir in frontend tests/e2e; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    fi
  fi
done
echo "setup: done"
