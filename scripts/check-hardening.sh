#!/usr/bin/env bash
# Reads the hardening of a built executable back from its ELF headers and
# symbols, so that a change to the build cannot drop it unnoticed.
# Usage: scripts/check-hardening.sh <executable>
set -euo pipefail
BIN="$1"
fail=0
check() { # description, command...
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then echo "  ok: $what"; else echo "  MISSING: $what" >&2; fail=1; fi
}
headers="$(readelf -lW "$BIN")"
dynamic="$(readelf -dW "$BIN")"
symbols="$(readelf -sW --dyn-syms "$BIN")"
echo "hardening of $BIN"
check "position-independent executable" grep -q "Type:.*DYN" <(readelf -hW "$BIN")
check "read-only relocations (relro)" grep -q GNU_RELRO <<<"$headers"
check "bound at start (now)" grep -qE "BIND_NOW|FLAGS.*NOW" <<<"$dynamic"
check "stack not executable" grep -qE "GNU_STACK.* RW  " <<<"$headers"
check "stack protector" grep -q "__stack_chk_fail" <<<"$symbols"
check "checked buffer calls (fortify)" grep -qE "__[a-z_]+_chk(@|$| )" <<<"$symbols"
check "control-flow protection in Tarnel's code" grep -q "endbr64" <(objdump -d --no-show-raw-insn "$BIN" | grep -m1 -A3 "<main>:")
exit $fail
