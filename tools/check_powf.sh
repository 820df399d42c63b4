#!/usr/bin/env bash
# Builds tools/check_powf.cpp against the downscaler's AVX2 + FMA powf and runs
# it: every float x for each exponent given, then random (x, y) pairs.
#
#   tools/check_powf.sh [-n PAIRS] [-s SEED] [L ...]    (defaults: -n 100000000, L = 0.5 1.7)
#
# Exits non-zero on any mismatch; prints a note and exits 0 on a CPU without
# AVX2 and FMA (there the vector powf is never used).
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=100000000
seed=1
while getopts "n:s:" opt; do
    case $opt in
        n) pairs=$OPTARG ;;
        s) seed=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
exponents=("$@")
[ ${#exponents[@]} -gt 0 ] || exponents=(0.5 1.7)

build=$(mktemp -d "${TMPDIR:-/tmp}/check_powf.XXXXXX")
trap 'rm -rf "$build"' EXIT
CXX=${CXX:-g++}
# The same flags as the extension's build of these two files.
"$CXX" -std=c++20 -O3 -ffp-contract=off -fno-math-errno -mavx2 -mfma -Isrc -c src/dpid/powf_avx2_fma.cpp -o "$build/powf.o"
"$CXX" -std=c++20 -O2 -ffp-contract=off -Isrc tools/check_powf.cpp "$build/powf.o" -o "$build/check_powf" -lm -pthread

status=0
for l in "${exponents[@]}"; do
    "$build/check_powf" all "$l" || status=$?
    [ "$status" -eq 2 ] && exit 0
done
"$build/check_powf" random "$pairs" "$seed" || status=$?
exit "$status"
