#!/bin/bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each of them
# for a given time, all at once with one core each; new inputs that add
# coverage are merged into fuzz/corpus/<target>/, inputs that make a target
# fail are kept in fuzz/crashes/<target>/ (the test suite replays both).
# Usage: scripts/fuzz.sh [seconds per target (default 60)] [target...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
all_targets=(processors protocol_offset addresses bytes pipeline reassembly sessions)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: the time must be a number of seconds" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
build="$root/build/fuzz"
# clang warns about things g++ does not; the g++ builds keep -Werror.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNERLIN_BUILD_FUZZ=ON -DNERLIN_SANITIZE=address -DNERLIN_BUILD_BENCH=OFF -DNERLIN_WERROR=OFF \
  >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$build/fuzz-runs"
rm -rf "$work"
mkdir -p "$work"

run_target() {
  local target="$1"
  local corpus="$root/fuzz/corpus/$target"
  local crashes="$root/fuzz/crashes/$target"
  local fresh="$work/$target.new"
  local dict=()
  if [ -f "$root/fuzz/$target.dict" ]; then
    dict=("-dict=$root/fuzz/$target.dict")
  else
    # The targets that read records share the values of the encapsulations.
    case "$target" in
      processors|protocol_offset|pipeline|reassembly|sessions)
        dict=("-dict=$root/fuzz/encapsulations.dict") ;;
    esac
  fi
  mkdir -p "$corpus" "$crashes" "$fresh"
  # New inputs go to the first folder; the committed corpus only seeds.
  set +e
  "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}" \
    "$fresh" "$corpus" >"$work/$target.log" 2>&1
  echo $? >"$work/$target.status"
  # Keep only what adds coverage to the committed corpus.
  "$build/bin/${target}_fuzz" -merge=1 "$corpus" "$fresh" >"$work/$target.merge.log" 2>&1
  set -e
}

for target in "${targets[@]}"; do
  run_target "$target" &
done
wait

failed=0
printf '%-16s %14s %8s  %s\n' target executions corpus result
for target in "${targets[@]}"; do
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -1)"
  inputs="$(find "$root/fuzz/corpus/$target" -type f | wc -l)"
  result=ok
  if [ "$(cat "$work/$target.status")" != 0 ]; then
    result="FAILED (see $work/$target.log; input kept in fuzz/crashes/$target/)"
    failed=1
  fi
  printf '%-16s %14s %8s  %s\n' "$target" "${executions:-?}" "$inputs" "$result"
done
exit "$failed"
