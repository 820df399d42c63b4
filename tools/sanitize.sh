#!/usr/bin/env bash
# Build the extension with AddressSanitizer + UndefinedBehaviorSanitizer into a
# venv of its own and run the whole test suite against it, on both kernel paths.
#
# The interpreter itself is not instrumented, so the ASan runtime has to be
# preloaded (it must come first in the library list). Leak detection is off
# because CPython never frees a good part of what it allocates. The allocator
# must return NULL for impossible requests instead of aborting: the suite asks
# for such sizes on purpose and expects MemoryError. Any report, also from a
# test's child interpreter, lands in a log file; a non-empty log fails the run.
#
# Usage: tools/sanitize.sh [pytest arguments]   (default: the whole suite)
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${TRESVALE_SANITIZE_VENV:-.venv-sanitize}
cxx=${CXX:-g++}
export PIP_DISABLE_PIP_VERSION_CHECK=1

start=$SECONDS
python3 -m venv "$venv"
# A build directory of its own, so that the instrumented build never mixes with
# the ordinary one in build/.
# Uninstalled first: pip may otherwise keep an installed build of the same version.
"$venv/bin/pip" uninstall -q -y tresvale 2>/dev/null || true
"$venv/bin/pip" install -q -C cmake.define.TRESVALE_SANITIZE=ON -C "build-dir=build/sanitize-{wheel_tag}" ".[test]"
echo "== sanitizer build ready after $((SECONDS - start)) s"

# The extension must really be the instrumented one.
so=$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("tresvale").origin)')
if ! ldd "$so" | grep -q libasan; then
    echo "error: $so is not linked against libasan" >&2
    exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
asan_lib=$("$cxx" -print-file-name=libasan.so)
ubsan_lib=$("$cxx" -print-file-name=libubsan.so)

run() {
    LD_PRELOAD="$asan_lib $ubsan_lib" \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    PYTHONMALLOC=malloc \
        "$@"
}

# More fuzz examples than the ordinary run: this is where memory errors show.
export TRESVALE_FUZZ_EXAMPLES=${TRESVALE_FUZZ_EXAMPLES:-200}

status=0
echo "== whole suite, AVX2 kernels where the CPU has them"
run "$venv/bin/python" -m pytest -q -p no:cacheprovider "${@:-tests}" || status=$?
if [ $# -eq 0 ]; then
    echo "== kernel tests, portable path"
    TRESVALE_DISABLE_CPU_FEATURES=AVX2 run "$venv/bin/python" -m pytest -q -p no:cacheprovider -m kernels || status=$?
fi

# A refused impossible request (allocator_may_return_null, above) is logged as
# one warning line; results are allocated by NumPy's malloc, so such warnings
# are expected. Anything else in the logs is a report.
if compgen -G "$logs/*" >/dev/null; then
    reports=$(cat "$logs"/* | grep -Ev '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' || true)
    if [ -n "$reports" ]; then
        echo "== sanitizer reports:" >&2
        echo "$reports" >&2
        status=1
    else
        echo "== refused impossible allocations only: $(cat "$logs"/* | wc -l) warning lines"
    fi
fi
echo "== sanitizer run finished in $((SECONDS - start)) s, status $status"
exit "$status"
