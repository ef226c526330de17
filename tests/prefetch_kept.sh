#!/bin/bash
# The prefetches of the update's out-of-line part, in the code the compiler
# made (x86-64): a prefetch written in the source can compile to nothing, as
# it once did for every call left to a function that only prefetches.
#   - each chain store form: the chunk entry of the found node's successor
#     (24 bytes an entry: an index times 3 by lea, scaled by 8);
#   - the store of records: a node's record (12 bytes: times 3, scaled by 4).
# Usage: prefetch_kept.sh OBJDUMP BINARY
set -euo pipefail
objdump=$1
binary=$2
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
"$objdump" -d --no-show-raw-insn -C "$binary" >"$listing"

# Prefetches in the functions whose names hold $1 (their cold parts left
# out) with an address base + index * $2, the index a register made by
# `lea (%r,%r,2)` a few instructions before.
count() {
  awk -v want="$1" -v scale="$2" '
    /^[0-9a-f]+ <.*>:$/ { inside = index($0, want) > 0 && index($0, ".cold") == 0; n = 0; next }
    !inside { next }
    # GNU objdump and llvm-objdump (clang builds) spell the same code apart:
    # tabs or spaces, "lea" or "leaq", ", " or ",".
    { gsub(/\t/, " "); gsub(/, /, ","); sub(/ leaq /, " lea "); line[++n] = $0 }
    /prefetch/ && match($0, /\(%[a-z0-9]+,%[a-z0-9]+,[1248]\)/) {
      split(substr($0, RSTART + 1, RLENGTH - 2), op, ",")
      if (op[3] != scale) next
      for (k = n - 1; k >= 1 && k >= n - 6; --k) {
        if (line[k] !~ /lea +\(%[a-z0-9]+,%[a-z0-9]+,2\),%[a-z0-9]+$/) continue
        s = line[k]; sub(/.*lea +\(/, "", s); split(s, lea, /[,)]+/)
        if (lea[1] == lea[2] && lea[4] == op[2]) { ++found; break }
      }
    }
    END { print found + 0 }' "$listing"
}

status=0
check() {
  local what=$1 want=$2 scale=$3
  if ! grep -qF "$want" "$listing"; then
    echo "FAIL: no function $want in $binary"
    status=1
    return
  fi
  local n
  n=$(count "$want" "$scale")
  if [ "$n" -ge 1 ]; then
    echo "ok: $what ($n in $want)"
  else
    echo "FAIL: $what: no such prefetch in $want"
    status=1
  fi
}
check "chunk entry prefetched" "PassAndAdvance<(tuvik::model::StoreForm)1>(" 8
check "record prefetched" "PassAndAdvance<(tuvik::model::StoreForm)0>(" 4
if grep -qF "PassAndAdvancePopcnt(" "$listing"; then
  check "chunk entry prefetched, population count form" "PassAndAdvancePopcnt(" 8
fi
exit $status
