#!/bin/bash
# What the live view costs: the conversion of a capture of PACKETS packets
# (ERSPAN II over IPv4, mirrored frames of 64 to 1514 bytes, fixed seed) in a
# tmpfs directory, `nerlin -r in --erspan --sessions -w out` against the same
# with --top, both under `script` (a pseudo-terminal on standard error, which
# --top needs; the progress line is off in both, --top draws none). The two
# run alternately, the first of a round alternating, ROUNDS times each after
# a warm-up round; the script prints the median wall times, the ratio of the
# medians and the median of the rounds' own ratios, which must stay within
# 1.02, and the offered load (packets a second of the baseline). The view's
# terminal is the pseudo-terminal that `script` makes, its output thrown
# away.
#
# Usage: bench/top.sh [BUILD_DIR [ROUNDS [PACKETS]]]
#   BUILD_DIR  a build tree with bin/nerlin and bin/nerlin-gen-capture
#              (default build/release)
#   ROUNDS     timed runs of each (default 11)
#   PACKETS    packets of the capture (default 1000000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-11}"
packets="${3:-1000000}"

for number in "$rounds" "$packets"; do
  case "$number" in
    ''|*[!0-9]*|0) echo "top.sh: ROUNDS and PACKETS must be positive numbers" >&2; exit 2 ;;
  esac
done
nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
if [ ! -x "$nerlin" ] || [ ! -x "$generator" ]; then
  echo "top.sh: $build has no bin/nerlin and bin/nerlin-gen-capture" >&2
  exit 2
fi
command -v script >/dev/null || { echo "top.sh: needs script (util-linux)" >&2; exit 2; }

work="$(mktemp -d /dev/shm/nerlin-top.XXXXXX)"
trap 'rm -rf "$work"' EXIT
input="$work/erspan.pcap"
out="$work/out.pcap"
"$generator" --kind erspan --count "$packets" --seed 20231114 "$input"

q() { printf '%q' "$1"; }
base="$(q "$nerlin") -r $(q "$input") --erspan --sessions --no-progress -w $(q "$out")"
commands=("$base" "$base --top")
names=("--sessions" "--sessions --top")

# Runs command $1 under a pseudo-terminal; prints its wall time in seconds.
# The statistics go to a file, which must say that every packet was written.
timed() {
  rm -f "$out"
  local start end
  start="$(date +%s.%N)"
  TERM=xterm script -qec "$1 >$(q "$work/report")" /dev/null >/dev/null </dev/null
  end="$(date +%s.%N)"
  if ! grep -qx "$packets packets were processed" "$work/report"; then
    echo "top.sh: '$1' did not process all $packets packets:" >&2
    cat "$work/report" >&2
    exit 1
  fi
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

: >"$work/times"
for round in $(seq 0 "$rounds"); do
  first=$(( round % 2 ))
  for i in $first $(( 1 - first )); do
    t="$(timed "${commands[$i]}")"
    # Round 0 warms the page cache and the binary and is not counted.
    [ "$round" -gt 0 ] && echo "$i $round $t" >>"$work/times"
  done
done

middle() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { awk -v i="$1" '$1 == i { print $3 }' "$work/times" | middle; }
without="$(median 0)"
with="$(median 1)"
paired="$(awk '{ t[$1, $2] = $3; r[$2] = 1 } END { for (k in r) print t[1, k] / t[0, k] }' "$work/times" | middle)"

echo "machine: $(nproc) CPUs, $(uname -r); $packets packets, $(( $(stat -c %s "$input") / 1000000 )) MB, median of $rounds runs"
printf '%-58s %10.3f s\n' "nerlin -r in --erspan ${names[0]} -w out" "$without"
printf '%-58s %10.3f s\n' "nerlin -r in --erspan ${names[1]} -w out" "$with"
printf '%-58s %10.0f packets/s\n' "offered load (the baseline's rate)" \
  "$(awk -v p="$packets" -v t="$without" 'BEGIN { print p / t }')"
printf '%-58s %10.3f\n' "ratio --top / without, medians" \
  "$(awk -v a="$with" -v b="$without" 'BEGIN { print a / b }')"
printf '%-58s %10.3f\n' "ratio --top / without, paired" "$paired"
awk -v p="$paired" 'BEGIN { exit !(p <= 1.02) }' || {
  echo "top.sh: --top costs more than 2 % ($paired)" >&2
  exit 1
}
