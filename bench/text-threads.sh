#!/bin/bash
# Text output with the default worker threads against one worker thread:
# `nerlin -r in -o /dev/null` on a capture of PACKETS packets (a mix of
# ERSPAN II, HP ERM and plain frames of 60 to 200 bytes, fixed seed) in a
# tmpfs directory, both thread settings run alternately ROUNDS times each
# (after a warm-up run) under hyperfine; prints the median wall times and
# their ratio. With more threads the text output must not be slower.
#
# Usage: bench/text-threads.sh [BUILD_DIR [ROUNDS [PACKETS]]]
#   BUILD_DIR  a build tree with bin/nerlin and bin/nerlin-gen-capture
#              (default build/release)
#   ROUNDS     timed runs of each setting (default 10)
#   PACKETS    packets of the capture (default 300000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-10}"
packets="${3:-300000}"

for number in "$rounds" "$packets"; do
  case "$number" in
    ''|*[!0-9]*|0) echo "text-threads.sh: ROUNDS and PACKETS must be positive numbers" >&2; exit 2 ;;
  esac
done
nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
if [ ! -x "$nerlin" ] || [ ! -x "$generator" ]; then
  echo "text-threads.sh: $build has no bin/nerlin and bin/nerlin-gen-capture" >&2
  exit 2
fi
"$root/scripts/install-deps.sh" hyperfine

work="$(mktemp -d /dev/shm/nerlin-text-threads.XXXXXX)"
trap 'rm -rf "$work"' EXIT
input="$work/mix.pcap"
"$generator" --kind mix --count "$packets" --seed 17 --min-length 60 --max-length 200 "$input"

# One checked run first: every packet must have been written.
report="$("$nerlin" -r "$input" -o /dev/null)"
if ! grep -qx "$packets packets were processed" <<<"$report"; then
  echo "text-threads.sh: nerlin did not process all $packets packets:" >&2
  echo "$report" >&2
  exit 1
fi

q() { printf '%q' "$1"; }
default="$(q "$nerlin") -r $(q "$input") -o /dev/null"
hyperfine -N --style none --warmup 1 --runs "$rounds" \
  --export-json "$work/times.json" \
  -n default-threads "$default" \
  -n one-thread "$default --worker-threads 1" >/dev/null

median() {
  python3 -c 'import json,sys; r={x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}; print(r[sys.argv[2]])' \
    "$work/times.json" "$1"
}
many="$(median default-threads)"
one="$(median one-thread)"
echo "machine: $(nproc) CPUs, $(uname -r); $packets packets, median of $rounds runs"
printf '%-48s %10.3f s\n' "nerlin -r in -o /dev/null" "$many"
printf '%-48s %10.3f s\n' "nerlin -r in -o /dev/null --worker-threads 1" "$one"
printf '%-48s %10.2f\n' "default threads / one thread" "$(awk -v a="$many" -v b="$one" 'BEGIN { print a / b }')"
