#!/bin/bash
# Instructions per packet, counted by callgrind: `tcpdump -r in -w out` (a
# plain libpcap copy) against nerlin decapsulating to a capture file
# (`--erspan`, `--hp-erm 7932`, and the whole chain `--decap all` on the
# ERSPAN capture), with one worker thread and with the default count. Each command runs on a capture of N and of 2N packets (inner frames
# of 64 to 1514 bytes, fixed seeds); the difference of the two totals over N
# is the cost of one packet, without the start-up and the end of the run.
# The files live in a tmpfs directory that the script removes. Callgrind runs
# the threads of a process one at a time, so the counts do not depend on the
# machine's load. A benchmark, not a test.
#
# Usage: bench/instructions.sh [BUILD_DIR [N]]
#   BUILD_DIR  a build tree with bin/nerlin and bin/nerlin-gen-capture
#              (default build/release)
#   N          packets of the smaller capture (default 20000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
count="${2:-20000}"
case "$count" in ''|*[!0-9]*|0) echo "instructions.sh: N must be a positive number" >&2; exit 2 ;; esac
nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
for program in "$nerlin" "$generator"; do
  [ -x "$program" ] || { echo "instructions.sh: no $program (build it first)" >&2; exit 2; }
done
"$root/scripts/install-deps.sh" valgrind tcpdump

work="$(mktemp -d /dev/shm/nerlin-instructions.XXXXXX)"
trap 'rm -rf "$work"' EXIT

for kind in erspan hp-erm; do
  "$generator" --kind "$kind" --count "$count" --seed 20231114 "$work/$kind-1.pcap"
  "$generator" --kind "$kind" --count $(( 2 * count )) --seed 20231114 "$work/$kind-2.pcap"
done

# instructions COMMAND... with IN standing for the input: the total count.
instructions() {
  local input="$1"
  shift
  local args=() arg
  for arg in "$@"; do args+=("${arg//IN/$input}"); done
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "${args[@]}" \
    >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; return 1; }
  awk '/ refs:/ { gsub(/,/, "", $NF); print $NF }' "$work/run.log"
}

per_packet() { # KIND COMMAND...
  local kind="$1"
  shift
  local small large
  small="$(instructions "$work/$kind-1.pcap" "$@")"
  large="$(instructions "$work/$kind-2.pcap" "$@")"
  echo $(( (large - small) / count ))
}

printf '%-62s %12s %10s\n' "command" "instr/packet" "/tcpdump"
for kind in erspan hp-erm; do
  options=("--erspan" "--decap all")
  [ "$kind" = hp-erm ] && options=("--hp-erm 7932")
  # -Z root: tcpdump keeps its user, so it can write the copy and callgrind
  # its counts into the private directory.
  floor="$(per_packet "$kind" tcpdump -Z root -r IN -w "$work/out.pcap")"
  printf '%-62s %12s %10s\n' "tcpdump -r $kind.pcap -w out" "$floor" "1.00"
  for option in "${options[@]}"; do
    for threads in "--worker-threads 1" ""; do
      # shellcheck disable=SC2086 # the options are words
      cost="$(per_packet "$kind" "$nerlin" -r IN $option -w "$work/out.pcap" $threads)"
      printf '%-62s %12s %10s\n' "nerlin -r $kind.pcap $option -w out${threads:+ $threads}" "$cost" \
        "$(awk -v a="$cost" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
done
