#!/bin/bash
# Whole-process comparison: nerlin against tcpdump and cp on the same
# captures of 1 000 000 packets (ERSPAN II over IPv4, and HP ERM to UDP port
# 7932; mirrored frames of 64 to 1514 bytes, fixed seeds), read from and
# written to a tmpfs directory so that no disk takes part. The commands run
# alternately, in a rotating order, ROUNDS times each (after one warm-up
# round); the script prints each command's median wall time, the ratios
# nerlin/tcpdump and nerlin/cp of the medians, and the median of the rounds'
# own nerlin/cp ratios (steadier on a machine whose speed drifts), then
# removes everything it made. A second table gives each nerlin command's
# median CPU time (user + system) with one worker and with the default
# threads, and their ratio. On the ERSPAN capture nerlin also runs the
# whole chain (`--decap all`) in the same rounds, and the script prints its
# ratio to `--erspan`: of the medians, and the median of the rounds' own;
# and it writes the ERSPAN capture as pcapng (`-F pcapng`) against pcap.
#
# Usage: bench/compare.sh [BUILD_DIR [ROUNDS [OUTPUT_DIR]]]
#   BUILD_DIR   a build tree with bin/nerlin and bin/nerlin-gen-capture
#               (default build/release, built with scripts/build.sh if missing)
#   ROUNDS      timed runs of every command (default 7)
#   OUTPUT_DIR  where the output file goes instead (a disk's file system, to
#               see the disk's write limit); the inputs stay in tmpfs, and the
#               output is removed and its file system synced before each run
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-7}"
packets=1000000

case "$rounds" in
  ''|*[!0-9]*|0) echo "compare.sh: ROUNDS must be a positive number, not '$rounds'" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh" hyperfine tcpdump

nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
if [ ! -x "$nerlin" ] || [ ! -x "$generator" ]; then
  if [ -n "${1:-}" ]; then
    echo "compare.sh: $build has no bin/nerlin and bin/nerlin-gen-capture" >&2
    exit 2
  fi
  echo "building the release tree first"
  "$root/scripts/build.sh" release >/dev/null
fi

work="$(mktemp -d /dev/shm/nerlin-compare.XXXXXX)"
out="$work/out.pcap"
prepare="rm -f $(printf '%q' "$out")"
if [ -n "${3:-}" ]; then
  [ -d "$3" ] || { echo "compare.sh: OUTPUT_DIR $3 is not a directory" >&2; exit 2; }
  out="$(cd "$3" && pwd)/nerlin-compare-$$.pcap"
  # hyperfine -N runs the preparation without a shell: one is asked for.
  prepare="sh -c $(printf '%q' "rm -f $(printf '%q' "$out") && sync -f $(printf '%q' "$(dirname "$out")")")"
fi
trap 'rm -rf "$work"; rm -f "$out"' EXIT

q() { printf '%q' "$1"; }

echo "generating $packets-packet captures in $work (tmpfs)"
"$generator" --kind erspan --count "$packets" --seed 20231114 "$work/erspan.pcap"
"$generator" --kind hp-erm --count "$packets" --seed 20231115 --port 7932 "$work/hp-erm.pcap"

# compare TITLE INPUT NERLIN-PROCESSOR-OPTIONS [OTHER-PROCESSOR-OPTIONS]
# The other options, when given, are run in the same rounds and compared with
# the first ones.
compare() {
  local title="$1" input="$2" processor="$3" other="${4:-}"
  local names=(tcpdump cp nerlin-1-thread nerlin-default)
  local commands=(
    "tcpdump -r $(q "$input") -w $(q "$out")"
    "cp $(q "$input") $(q "$out")"
    "$(q "$nerlin") -r $(q "$input") $processor -w $(q "$out") --worker-threads 1"
    "$(q "$nerlin") -r $(q "$input") $processor -w $(q "$out")"
  )
  local labels=(
    "tcpdump -r in -w out"
    "cp in out"
    "nerlin -r in $processor -w out --worker-threads 1"
    "nerlin -r in $processor -w out"
  )
  local options=("$processor")
  if [ -n "$other" ]; then
    names+=(other-1-thread other-default)
    commands+=(
      "$(q "$nerlin") -r $(q "$input") $other -w $(q "$out") --worker-threads 1"
      "$(q "$nerlin") -r $(q "$input") $other -w $(q "$out")"
    )
    labels+=(
      "nerlin -r in $other -w out --worker-threads 1"
      "nerlin -r in $other -w out"
    )
    options+=("$other")
  fi
  local count=${#names[@]}

  # One checked run first: nerlin must have processed every packet.
  local report option
  for option in "${options[@]}"; do
    # shellcheck disable=SC2086 # the options are words
    report="$("$nerlin" -r "$input" $option -w "$out")"
    if ! grep -qx "$packets packets were processed" <<<"$report"; then
      echo "compare.sh: nerlin $option did not process all $packets packets of $input:" >&2
      echo "$report" >&2
      exit 1
    fi
  done

  local times="$work/times"
  : >"$times"
  local round
  for round in $(seq 0 "$rounds"); do
    # Rotate the order each round so that no command always runs first.
    local args=() i k
    for (( i = 0; i < count; i++ )); do
      k=$(( (i + round) % count ))
      args+=(-n "${names[$k]}" "${commands[$k]}")
    done
    hyperfine -N --style none --runs 1 --prepare "$prepare" \
      --export-csv "$work/round.csv" "${args[@]}" >/dev/null 2>"$work/hyperfine.err" || {
        cat "$work/hyperfine.err" >&2
        exit 1
      }
    # Round 0 warms the page cache and the binaries and is not counted.
    if [ "$round" -gt 0 ]; then
      # command, wall time, round, CPU time (user + system)
      tail -n +2 "$work/round.csv" |
        awk -F, -v round="$round" '{ print $1 "," $2 "," round "," $5 + $6 }' >>"$times"
    fi
  done

  # The median of the numbers on standard input.
  middle() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  median() {
    grep "^$1," "$times" | cut -d, -f2 | middle
  }
  # The median of one command's ratios to another within each round: runs
  # side by side share the machine's state, which drifts between rounds.
  paired() {
    awk -F, -v a="$1" -v b="$2" '$1 == a { x[$3] = $2 } $1 == b { y[$3] = $2 }
      END { for (r in x) if (r in y) print x[r] / y[r] }' "$times" | middle
  }
  cpu() {
    grep "^$1," "$times" | cut -d, -f4 | middle
  }
  local tcpdump cp
  tcpdump="$(median tcpdump)"
  cp="$(median cp)"

  echo
  echo "== $title: $packets packets, $(( $(stat -c %s "$input") / 1000000 )) MB, median of $rounds runs"
  printf '%-58s %10s %15s %10s %10s\n' "command" "median s" "nerlin/tcpdump" "nerlin/cp" "paired/cp"
  for (( i = 0; i < count; i++ )); do
    local t
    t="$(median "${names[$i]}")"
    if [ "$i" -ge 2 ]; then
      printf '%-58s %10.3f %15.2f %10.2f %10.2f\n' "${labels[$i]}" "$t" \
        "$(awk -v a="$t" -v b="$tcpdump" 'BEGIN { print a / b }')" \
        "$(awk -v a="$t" -v b="$cp" 'BEGIN { print a / b }')" \
        "$(paired "${names[$i]}" cp)"
    else
      printf '%-58s %10.3f\n' "${labels[$i]}" "$t"
    fi
  done
  echo
  printf '%-58s %10s %10s %10s\n' "CPU s (user + system), medians" "1 thread" "default" "default/1"
  local option prefix
  for option in nerlin:"$processor" other:"$other"; do
    prefix="${option%%:*}"
    [ -n "${option#*:}" ] || continue
    local one many
    one="$(cpu "$prefix-1-thread")"
    many="$(cpu "$prefix-default")"
    printf '%-58s %10.3f %10.3f %10.2f\n' "nerlin -r in ${option#*:} -w out" "$one" "$many" \
      "$(awk -v a="$many" -v b="$one" 'BEGIN { print a / b }')"
  done
  if [ -n "$other" ]; then
    echo
    printf '%-58s %10s %10s\n' "ratio $other / $processor" "medians" "paired"
    local threads
    for threads in "1-thread:--worker-threads 1" "default:default threads"; do
      printf '%-58s %10.3f %10.3f\n' "${threads#*:}" \
        "$(awk -v a="$(median "other-${threads%%:*}")" -v b="$(median "nerlin-${threads%%:*}")" \
             'BEGIN { print a / b }')" \
        "$(paired "other-${threads%%:*}" "nerlin-${threads%%:*}")"
    done
  fi
}

echo "machine: $(nproc) CPUs, $(uname -r); $(tcpdump --version 2>&1 | head -n 1); $(hyperfine --version)"
echo "output: $out ($(stat -f -c %T "$(dirname "$out")"))"
compare "ERSPAN II over IPv4" "$work/erspan.pcap" --erspan "--decap all"
compare "HP ERM in UDP to port 7932" "$work/hp-erm.pcap" "--hp-erm 7932"
# The same file written as pcapng, an interface per mirror session.
compare "ERSPAN II over IPv4, pcap and pcapng" "$work/erspan.pcap" --erspan "--erspan -F pcapng"
