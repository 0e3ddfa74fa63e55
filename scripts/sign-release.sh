#!/usr/bin/env bash
# Signs a release for the update feed: prints the version.json to publish
# beside the package.
#
#   scripts/sign-release.sh --new-key release-key.pem
#       makes an Ed25519 key (keep it off the feed's server) and prints the
#       public key to build with: -DTARNEL_UPDATE_PUBLIC_KEY=<printed text>
#   scripts/sign-release.sh release-key.pem tarnel_1.3.0_amd64.deb
#       prints version.json with the package's size, SHA-256 and signature
#
# The signature covers this text, each line ending in a line feed (the
# program rebuilds it from version.json and the tag; see
# src/updater/release_signature.h):
#   tarnel-release-v1
#   version=1.3.0
#   file=tarnel_1.3.0_amd64.deb
#   size=<bytes>
#   sha256=<64 lower-case hex digits>
set -euo pipefail

public_key() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0; echo; }

if [[ ${1:-} == --new-key ]]; then
  [[ $# -eq 2 ]] || { echo "usage: $0 --new-key KEY.pem" >&2; exit 2; }
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
  public_key "$2"
  exit 0
fi
[[ $# -eq 2 ]] || { echo "usage: $0 KEY.pem tarnel_<version>_amd64.deb" >&2; exit 2; }
key=$1 package=$2
file=$(basename "$package")
[[ $file =~ ^tarnel_([0-9][A-Za-z0-9.+~-]*)_amd64\.deb$ ]] || { echo "$file is not named tarnel_<version>_amd64.deb" >&2; exit 2; }
version=${BASH_REMATCH[1]}
size=$(stat -c %s "$package")
sha256=$(sha256sum "$package" | cut -d' ' -f1)
text=$(mktemp)
trap 'rm -f "$text"' EXIT
printf 'tarnel-release-v1\nversion=%s\nfile=%s\nsize=%s\nsha256=%s\n' "$version" "$file" "$size" "$sha256" > "$text"
signature=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$text" | base64 -w0)
printf '{"version":"%s","sha256":"%s","size":%s,"signature":"%s"}\n' "$version" "$sha256" "$size" "$signature"
