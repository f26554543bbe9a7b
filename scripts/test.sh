#!/bin/bash
# Installs what is missing, builds nerlin three times (release, ASan+UBSan,
# ThreadSanitizer) and runs the test suite in each: everything in the first
# two, the concurrency tests under ThreadSanitizer; in between, every fuzz
# target runs briefly.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/install-deps.sh"

run_suite() {
  local kind="$1"; shift
  echo "== $kind build"
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests"
  (cd "$root/build/$kind" && ctest --output-on-failure -j "$jobs" "$@")
}

# allocator_may_return_null: an impossible ring-buffer size must reach the
# code as a failed allocation (and its error message), as without ASan.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite release
run_suite asan

# Every fuzz target briefly (clang, libFuzzer, ASan+UBSan); scripts/fuzz.sh
# with a longer time is the real fuzzing run.
echo "== fuzz targets, ${NERLIN_CI_FUZZ_SECONDS:-15} s each"
"$root/scripts/fuzz.sh" "${NERLIN_CI_FUZZ_SECONDS:-15}"

run_suite tsan -L concurrency
