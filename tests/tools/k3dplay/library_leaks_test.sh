#!/usr/bin/env bash
# Each leak lsan.supp suppresses is the library's own: a program that only opens the file
# (library_leaks) leaks without the suppressions, every leaked block allocated under the
# named frame, and exits 0 with them.
#
#   library_leaks_test.sh LIBRARY_LEAKS LSAN_SUPP OGG PYTHON MAKE_SOFA_FILES KEMAR_SOFA
set -euo pipefail
program=$1 supp=$2 ogg=$3 python=$4 make_sofa=$5 kemar=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# An Ogg Vorbis file whose second page lost its capture pattern: the identification header
# decodes, the comment header is never found.
cp "$ogg" "$scratch/damaged.ogg"
printf 'X' | dd of="$scratch/damaged.ogg" bs=1 seek=58 conv=notrunc status=none
# A SOFA file with one of its HDF5 dimension scales' NAME attributes renamed.
"$python" "$make_sofa" "$kemar" "$scratch/sofa" >/dev/null
"$python" - "$scratch/sofa/small.sofa" "$scratch/renamed.sofa" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"NAME", data.index(b"DIMENSION_SCALE"))
data[at + 3] = ord("A")
open(sys.argv[2], "wb").write(data)
PY

failed=0
check() {  # LIBRARY FILE REFUSAL FRAME
  local library=$1 file=$2 refusal=$3 frame=$4 out rc
  set +e
  out=$(LSAN_OPTIONS=suppressions=$supp:print_suppressions=0 "$program" "$library" "$file" 2>&1)
  rc=$?
  set -e
  if [ "$rc" -ne 0 ] || ! grep -q "$refusal" <<<"$out"; then
    echo "FAIL: $library $file with the suppressions: exit $rc"; echo "$out"; failed=1
  fi
  set +e
  out=$(LSAN_OPTIONS=suppressions=/dev/null "$program" "$library" "$file" 2>&1)
  rc=$?
  set -e
  # Frame #1 of each leaked block is the first frame under the allocator.
  local leaks under
  leaks=$(grep -c 'leak of [0-9]* byte' <<<"$out" || true)
  under=$(grep -A2 'leak of [0-9]* byte' <<<"$out" | grep -c "^ *#1 .*$frame" || true)
  if [ "$rc" -eq 0 ] || [ "$leaks" -eq 0 ] || [ "$leaks" -ne "$under" ]; then
    echo "FAIL: $library $file without the suppressions: exit $rc, $leaks leaks, $under under $frame"
    echo "$out" | head -40; failed=1
  else
    echo "$library: $leaks leaked blocks without the suppressions, all under $frame; none with them"
  fi
}
check sndfile "$scratch/damaged.ogg" "sf_open: " vorbis_info_init
check mysofa "$scratch/renamed.sofa" "mysofa_load: error [1-9]" libmysofa.so
exit "$failed"
