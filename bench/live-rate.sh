#!/bin/bash
# Live capture against tcpdump: the highest packet rate at which
# `nerlin -i VETH --erspan -w FILE` and `tcpdump -i VETH -w FILE` each drop
# nothing. Several tcpreplay processes replay generated ERSPAN captures
# (mirrored frames of 64 to 1514 bytes, one capture per sender) in parallel
# into one end of a veth pair; the capture runs on the other end. Both ends
# live in network namespaces that the script creates and removes, so no
# traffic leaves them.
#
# Drops are what the programs' own statistics report: for nerlin the kernel,
# driver and buffer-overflow drops, for tcpdump the kernel drops; a capture
# that got fewer packets than were sent counts the difference as dropped too.
# A rate counts as clean only if every packet was sent, the senders together
# reached at least 97% of it and the capture dropped nothing.
#
# The rates rise until both programs have dropped at one of them (or the
# senders cannot offer more); then, for each program, a few bisection steps
# between its last clean rate and its first dropping one narrow its ceiling.
# The ceiling is the highest rate up to which every rate tried was clean.
# Both programs capture with a snapshot length of 65535 bytes (every packet
# whole; both programs' default would be 262144), with libpcap's default kernel ring (2 MiB), and
# write to the same tmpfs.
# Every process is bounded by `timeout`, the whole script by TIME_BUDGET.
# A benchmark, not a test.
#
# Usage: bench/live-rate.sh [BUILD_DIR [SECONDS [RATES...]]]
#   BUILD_DIR  a build tree with bin/nerlin and bin/nerlin-gen-capture
#              (default build/release)
#   SECONDS    replay time per rate (default 2)
#   RATES      packets per second (default 100000 200000 300000 400000
#              500000 600000 800000 1000000)
# Environment:
#   SENDERS      parallel tcpreplay processes (default 4); each sends its
#                share of the count at its share of the rate
#   BISECT       bisection steps per program (default 3; 0 for none)
#   TIME_BUDGET  seconds after which no further run starts (default 840)
#   NERLIN_ARGS  further options for nerlin (split at blanks), e.g. "-B 64"
#   TCPDUMP_ARGS further options for tcpdump (split at blanks), e.g. "-B 32768"
#   CPU_LOG      a file that gets, for every run, the per-thread CPU use of
#                the capture and the senders over one second of the replay
# Runs as root; installs tcpreplay and tcpdump through scripts/install-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-2}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ "${#rates[@]}" -gt 0 ] || rates=(100000 200000 300000 400000 500000 600000 800000 1000000)
senders="${SENDERS:-4}"
bisect="${BISECT:-3}"
budget="${TIME_BUDGET:-840}"
read -r -a nerlin_args <<<"${NERLIN_ARGS:-}"
read -r -a tcpdump_args <<<"${TCPDUMP_ARGS:-}"
cpu_log="${CPU_LOG:-}"
[ -z "$cpu_log" ] || : >"$cpu_log"

fail() { echo "live-rate.sh: $*" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  fail "must run as root (it creates network namespaces)"
fi
positive() { case "$1" in ''|*[!0-9]*|0) return 1 ;; esac; }
positive "$seconds" || fail "SECONDS must be a positive number"
positive "$senders" || fail "SENDERS must be a positive number"
positive "$budget" || fail "TIME_BUDGET must be a positive number"
case "$bisect" in ''|*[!0-9]*) fail "BISECT must be a number" ;; esac
for rate in "${rates[@]}"; do
  positive "$rate" || fail "rates must be positive numbers, not '$rate'"
  [ "$(( rate * seconds ))" -ge "$senders" ] || fail "rate $rate is too low for $senders senders"
done
mapfile -t rates < <(printf '%s\n' "${rates[@]}" | sort -n -u)
nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
for program in "$nerlin" "$generator"; do
  [ -x "$program" ] || fail "no $program (build it first)"
done
"$root/scripts/install-deps.sh" tcpreplay tcpdump

work="$(mktemp -d /dev/shm/nerlin-live-rate.XXXXXX)"
sender="nerlin-live-tx-$$"
receiver="nerlin-live-rx-$$"
cleanup() {
  local ns
  for ns in "$sender" "$receiver"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$sender"
ip netns add "$receiver"
ip link add veth-tx netns "$sender" type veth peer name veth-rx netns "$receiver"
for side in "$sender veth-tx" "$receiver veth-rx"; do
  read -r ns device <<<"$side"
  # Room for the encapsulated frames (up to 1514 + 50 bytes).
  ip -n "$ns" link set "$device" mtu 9000 up
  ip -n "$ns" link set lo up
done
# Neither side's own stack sends anything (IPv6 router solicitations and the
# like): the capture sees only the replayed packets.
ip netns exec "$sender" sysctl -q -w net.ipv6.conf.veth-tx.disable_ipv6=1 || true
ip netns exec "$receiver" sysctl -q -w net.ipv6.conf.veth-rx.disable_ipv6=1 || true

# One capture per sender, with a seed of its own; a sender that needs more
# packets than its capture holds replays it again from the start.
largest=$(( rates[${#rates[@]} - 1] * seconds ))
per_sender=$(( (largest + senders - 1) / senders ))
[ "$per_sender" -le 250000 ] || per_sender=250000
pids=()
for k in $(seq 1 "$senders"); do
  "$generator" --kind erspan --count "$per_sender" --seed $(( 20231116 + k )) "$work/in.$k.pcap" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

# Sends SIGINT to the processes named $2 in namespace $1, by process id: a
# background job of a script ignores SIGINT, so the signal goes to the
# capture program itself.
interrupt() {
  local pid
  for pid in $(ip netns pids "$1"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]; then kill -INT "$pid" 2>/dev/null || true; fi
  done
}

wait_capturing() { # Until the program has its packet socket open and says it listens.
  local attempt
  for attempt in $(seq 1 200); do
    if ip netns exec "$receiver" ss -H -0 -a 2>/dev/null | grep -q . &&
       grep -q "listening on" "$work/capture.out"; then
      sleep 0.2
      return 0
    fi
    [ "$attempt" -lt 200 ] && sleep 0.05
  done
  echo "live-rate.sh: the capture did not start:" >&2
  cat "$work/capture.out" >&2
  return 1
}

wait_drained() { # Until the capture file has stopped growing (at most 5 s).
  local before=-1 now attempt
  sleep 0.5
  for attempt in $(seq 1 20); do
    now="$(stat -c %s "$work/out.pcap" 2>/dev/null || echo 0)"
    [ "$now" != "$before" ] || return 0
    before="$now"
    [ "$attempt" -lt 20 ] && sleep 0.25
  done
  return 0
}

thread_ticks() { # "TID PROGRAM PID TICKS" for every thread of the capture and the senders
  local pid program task
  for pid in $(ip netns pids "$receiver") $(ip netns pids "$sender"); do
    program="$(cat "/proc/$pid/comm" 2>/dev/null)" || continue
    case "$program" in nerlin|tcpdump|tcpreplay) ;; *) continue ;; esac
    for task in "/proc/$pid/task/"*; do
      # User and system time; the names here have no blanks.
      echo "${task##*/} $program $pid $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null)"
    done
  done | sort -k 1,1
}

cpu_snapshot() { # PROGRAM RATE: per-thread CPU use over a second of the replay
  # Read from /proc directly: top -H shows a process's first thread with
  # the figures of the whole process.
  local before after started ended
  sleep 0.3
  started="$(date +%s%N)"
  before="$(thread_ticks)"
  sleep 1
  after="$(thread_ticks)"
  ended="$(date +%s%N)"
  {
    echo "== $1 at $2/s: % of one CPU per thread (main: the capture's first thread)"
    join <(echo "$before") <(echo "$after") |
      awk -v hz="$(getconf CLK_TCK)" -v ns="$(( ended - started ))" '$4 != "" && $7 != "" {
        use = ($7 - $4) / hz * 100 / (ns / 1e9)
        total[$2] += use
        printf "%8s %-9s %-6s %6.1f\n", $1, $2, ($1 == $3 && $2 != "tcpreplay") ? "main" : "", use
      }
      END { for (program in total) printf "%8s %-9s %-6s %6.1f\n", "all", program, "", total[program] }'
  } >>"$cpu_log"
}

replay() { # COUNT RATE -> "sent achieved-rate"
  local count="$1" rate="$2" k share pids=()
  rm -f "$work"/send.*.out
  for k in $(seq 1 "$senders"); do
    share=$(( count / senders + (k <= count % senders ? 1 : 0) ))
    # Each sender at its share of the rate, so that all end together.
    ip netns exec "$sender" timeout -k 5 $(( seconds * 4 + 60 )) tcpreplay -q -i veth-tx \
      --pps="$(awk -v r="$rate" -v s="$share" -v c="$count" 'BEGIN { printf "%.3f", r * s / c }')" \
      --loop=0 --limit="$share" "$work/in.$k.pcap" >"$work/send.$k.out" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  # "Actual: N packets (B bytes) sent in T seconds": the senders overlap, so
  # the count over the longest time is the rate they offered together.
  cat "$work"/send.*.out | awk '/^Actual:/ { sent += $2; if ($8 > t) t = $8 }
    END { printf "%d %d\n", sent, (t > 0 ? sent / t : 0) }'
}

run() { # PROGRAM COUNT RATE -> "sent captured dropped ring-dropped achieved-rate"
  local program="$1" count="$2" rate="$3" capture snapshot=""
  rm -f "$work/out.pcap"
  : >"$work/capture.out"
  if [ "$program" = nerlin ]; then
    ip netns exec "$receiver" timeout -k 10 -s INT $(( seconds * 4 + 90 )) "$nerlin" -i veth-rx \
      --erspan -s 65535 "${nerlin_args[@]}" -w "$work/out.pcap" \
      >"$work/capture.out" 2>&1 &
  else
    ip netns exec "$receiver" timeout -k 10 -s INT $(( seconds * 4 + 90 )) tcpdump -n -i veth-rx \
      -s 65535 "${tcpdump_args[@]}" -w "$work/out.pcap" >"$work/capture.out" 2>&1 &
  fi
  capture=$!
  if ! wait_capturing; then
    interrupt "$receiver" "$program"
    wait "$capture" || true
    echo "0 0 0 0 0"
    return
  fi
  if [ -n "$cpu_log" ]; then
    cpu_snapshot "$program" "$rate" &
    snapshot=$!
  fi
  local sent achieved
  read -r sent achieved < <(replay "$count" "$rate")
  [ -z "$snapshot" ] || wait "$snapshot" || true
  wait_drained
  interrupt "$receiver" "$program"
  wait "$capture" || true
  local captured dropped ring
  if [ "$program" = nerlin ]; then
    captured="$(awk '/^[0-9]+ packets were captured by the application$/ { print $1 }' \
      "$work/capture.out")"
    dropped="$(awk '/^[0-9]+ packets were dropped (by the (kernel|driver)|due to buffer overflow)$/ {
      d += $1 }
      END { print d + 0 }' "$work/capture.out")"
    ring="$(awk '/^[0-9]+ packets were dropped due to buffer overflow$/ { print $1 }' \
      "$work/capture.out")"
  else
    captured="$(awk '/packets captured$/ { print $1 }' "$work/capture.out")"
    dropped="$(awk '/packets dropped by kernel/ { print $1 }' "$work/capture.out")"
    ring=-
  fi
  if [ -z "$captured" ]; then
    echo "live-rate.sh: no statistics from $program at $rate/s:" >&2
    cat "$work/capture.out" >&2
  fi
  captured="${captured:-0}"
  dropped="${dropped:-0}"
  sent="${sent:-0}"
  # Packets the program never saw count as dropped too.
  if [ "$sent" -gt "$(( captured + dropped ))" ]; then dropped=$(( sent - captured )); fi
  echo "$sent $captured $dropped ${ring:-0} ${achieved:-0}"
}

# Per program: the last clean rate, the first dropping one (0: none yet), and
# the state of its climb: "up" while it climbs, "dropped" once it dropped,
# "short" once the senders could not offer a rate.
declare -A best=([nerlin]=0 [tcpdump]=0) first_drop=([nerlin]=0 [tcpdump]=0)
declare -A state=([nerlin]=up [tcpdump]=up) short_at=() short_rate=()

judge() { # PROGRAM RATE COUNT SENT DROPPED ACHIEVED
  local program="$1" rate="$2" count="$3" sent="$4" dropped="$5" achieved="$6"
  if [ "$dropped" -gt 0 ]; then
    if [ "${first_drop[$program]}" -eq 0 ] || [ "$rate" -lt "${first_drop[$program]}" ]; then
      first_drop[$program]=$rate
    fi
    [ "${state[$program]}" != up ] || state[$program]=dropped
  elif [ "$sent" -lt "$count" ] || [ "$(( achieved * 100 ))" -lt "$(( rate * 97 ))" ]; then
    if [ "${state[$program]}" = up ]; then
      state[$program]=short
      short_at[$program]=$rate
      short_rate[$program]=$achieved
    fi
  elif [ "$rate" -gt "${best[$program]}" ] &&
       { [ "${first_drop[$program]}" -eq 0 ] || [ "$rate" -lt "${first_drop[$program]}" ]; }; then
    best[$program]=$rate
  fi
}

rows=0
row() { # RATE RUN-NERLIN RUN-TCPDUMP (yes/no): one line of the table
  local rate="$1" count=$(( $1 * seconds )) program
  local n=(- - - - -) t=(- - - - -) order=(nerlin tcpdump)
  # Every other row tcpdump goes first, so that neither program always
  # follows the other.
  rows=$(( rows + 1 ))
  [ $(( rows % 2 )) -eq 1 ] || order=(tcpdump nerlin)
  for program in "${order[@]}"; do
    if [ "$program" = nerlin ] && [ "$2" = yes ]; then
      read -r -a n < <(run nerlin "$count" "$rate")
      judge nerlin "$rate" "$count" "${n[0]}" "${n[2]}" "${n[4]}"
    elif [ "$program" = tcpdump ] && [ "$3" = yes ]; then
      read -r -a t < <(run tcpdump "$count" "$rate")
      judge tcpdump "$rate" "$count" "${t[0]}" "${t[2]}" "${t[4]}"
    fi
  done
  printf '%10s | %10s %10s %8s | %10s %10s %8s | %8s %10s %10s\n' "$rate" "${n[0]}" "${n[1]}" \
    "${n[2]}" "${t[0]}" "${t[1]}" "${t[2]}" "${n[3]}" "${n[4]}" "${t[4]}"
}

in_budget() { # Whether one more row of RUNS runs fits in the time budget.
  if [ $(( SECONDS + $1 * (seconds + 6) )) -gt "$budget" ]; then
    echo "(time budget of $budget s used up: no further runs)"
    return 1
  fi
}

echo "machine: $(nproc) CPUs, $(uname -r); $(tcpdump --version 2>&1 | head -n 1); $(tcpreplay -V 2>&1 | head -n 1)"
echo "senders: $senders tcpreplay processes, ${seconds} s per rate"
echo "nerlin: nerlin -i veth-rx --erspan -s 65535 ${nerlin_args[*]:+${nerlin_args[*]} }-w FILE"
echo "tcpdump: tcpdump -n -i veth-rx -s 65535 ${tcpdump_args[*]:+${tcpdump_args[*]} }-w FILE"
# Other work on the machine delays the capture threads: the kernel ring of
# a capture holds only a few milliseconds of traffic at these rates.
echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "(ring: nerlin's buffer-overflow drops, part of its dropped; tx/s: the rate the senders reached)"
printf '%10s | %10s %10s %8s | %10s %10s %8s | %8s %10s %10s\n' "rate/s" "sent" "nerlin" "dropped" \
  "sent" "tcpdump" "dropped" "ring" "n tx/s" "t tx/s"
for rate in "${rates[@]}"; do
  [ "${state[nerlin]}" = up ] || [ "${state[tcpdump]}" = up ] || break
  runs=0
  [ "${state[nerlin]}" != up ] || runs=$(( runs + 1 ))
  [ "${state[tcpdump]}" != up ] || runs=$(( runs + 1 ))
  in_budget "$runs" || break
  row "$rate" "$([ "${state[nerlin]}" = up ] && echo yes || echo no)" \
    "$([ "${state[tcpdump]}" = up ] && echo yes || echo no)"
done

# Bisection between the last clean rate and the first dropping one, in steps
# of 10000 packets per second; where both programs want the same rate, one
# row runs both.
midpoint() { # PROGRAM -> the next rate to try, or nothing
  local low="${best[$1]}" high="${first_drop[$1]}" mid
  [ "$high" -gt 0 ] || return 0
  mid=$(( (low + high) / 2 / 10000 * 10000 ))
  if [ "$mid" -gt "$low" ] && [ "$mid" -lt "$high" ]; then echo "$mid"; fi
}
for _ in $(seq 1 "$bisect"); do
  n_mid="$(midpoint nerlin)"
  t_mid="$(midpoint tcpdump)"
  [ -n "$n_mid" ] || [ -n "$t_mid" ] || break
  if [ "$n_mid" = "$t_mid" ]; then
    in_budget 2 || break
    row "$n_mid" yes yes
  else
    if [ -n "$n_mid" ]; then
      in_budget 1 || break
      row "$n_mid" yes no
    fi
    if [ -n "$t_mid" ]; then
      in_budget 1 || break
      row "$t_mid" no yes
    fi
  fi
done

echo
for program in nerlin tcpdump; do
  if [ "${first_drop[$program]}" -gt 0 ]; then
    echo "$program: clean up to ${best[$program]}/s, drops at ${first_drop[$program]}/s"
  elif [ "${state[$program]}" = short ]; then
    echo "$program: no drops, but at ${short_at[$program]}/s the senders reached only" \
      "${short_rate[$program]}/s: the ceiling is higher (try more SENDERS)"
  else
    echo "$program: no drops at any rate tried: the ceiling is higher"
  fi
done
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "highest rate without drops: nerlin ${best[nerlin]}/s, tcpdump ${best[tcpdump]}/s"
