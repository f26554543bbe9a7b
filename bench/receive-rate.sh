#!/bin/bash
# Mirror destination against bare receivers: the highest rate of datagrams per
# second that each takes without losing one, on loopback inside a network
# namespace that the script creates (and removes).
#
# Three receivers take the same offered load, in turns that rotate from one
# rate to the next:
#   bare 1     recvmmsg-sink: one socket, one recvmmsg loop copying every
#              datagram into a ring (the ceiling of one receiving thread)
#   bare N     recvmmsg-sink --sockets N: N sockets of one SO_REUSEPORT group
#              on the port, each with a thread and a ring of its own
#   nerlin     nerlin --listen KIND -w FILE (FILE on tmpfs), with NERLIN_ARGS
# Every socket asks for the 4 MiB receive buffer that nerlin asks for.
#
# udp-flood senders (SENDERS processes, each from FLOWS sockets, so that the
# kernel can spread them over a SO_REUSEPORT group) send a bounded number of
# datagrams at their share of each rate, paced, in batches of sendmmsg. The
# mirrored frames are IMIX-like, 64, 576 and 1514 bytes in the proportion
# 7:4:1 (355.5 bytes on average): 3.6M datagrams/s are 1.4 GB/s of frames,
# below what the page cache of tmpfs takes from one writer, so the capture
# file is not what limits. Loss = sent - received (bare) or processed
# (nerlin). On loopback the senders also do the kernel's receive work, so a
# slow receiver slows them down: a rate counts as clean only if nothing was
# lost and the senders reached 97% of it.
#
# The rates rise; each receiver stops climbing at its first loss (or when the
# senders fall short), and its ceiling of the round is the highest rate up to
# which every rate was clean. ROUNDS rounds; the medians of the ceilings and
# their ratios are printed at the end. Each row shows the rate the senders
# reached and the CPU use, in % of one CPU over the sending time, of the
# senders together (their own user and system time, which on loopback holds
# the kernel's delivery to the sockets) and of the receiver's process. Every
# process is bounded by `timeout`, the whole script by TIME_BUDGET. A
# benchmark, not a test: nothing here asserts a figure.
#
# Usage: bench/receive-rate.sh [BUILD_DIR [SECONDS [RATES...]]]
#   BUILD_DIR  a build tree with bin/nerlin (default build/release)
#   SECONDS    sending time per rate (default 1)
#   RATES      datagrams per second (default 400000 600000 800000 1000000
#              1200000 1400000 1600000 2000000 2400000 2800000 3200000 3600000)
# Environment:
#   LISTEN       vxlan (default: nerlin --listen vxlan, VXLAN datagrams to
#                port 4789) or hp-erm (nerlin -H 7932, HP ERM datagrams)
#   NERLIN_ARGS  further options for nerlin (split at blanks), e.g.
#                "--worker-threads 4"
#   SENDERS      udp-flood processes (default 12)
#   FLOWS        source ports per sender (default 16)
#   SOCKETS      sockets and threads of the bare N receiver (default 4; 0
#                leaves it out)
#   ROUNDS       rounds of the climb (default 3)
#   SIZES        imix (default) or range (random lengths of 64 to 1514 bytes)
#   SENDER_CPUS, RECEIVER_CPUS  taskset CPU lists for the senders and for the
#                receiver (default: neither pinned)
#   TIME_BUDGET  seconds after which no further run starts (default 600)
#   QUIET_WAIT   seconds each run waits at most for a quiet machine, at most 3
#                tasks running (default 30; 0: no wait); a row marked * ran
#                without it
# Runs as root (it creates a network namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/rate-common.sh
. "$root/bench/rate-common.sh"
build="${1:-$root/build/release}"
seconds="${2:-1}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ "${#rates[@]}" -gt 0 ] ||
  rates=(400000 600000 800000 1000000 1200000 1400000 1600000 2000000 2400000 2800000 3200000
         3600000)
senders="${SENDERS:-12}"
flows="${FLOWS:-16}"
sockets="${SOCKETS:-4}"
rounds="${ROUNDS:-3}"
budget="${TIME_BUDGET:-600}"
quiet_wait="${QUIET_WAIT:-30}"
read -r -a nerlin_args <<<"${NERLIN_ARGS:-}"
sender_pin=()
receiver_pin=()
[ -z "${SENDER_CPUS:-}" ] || sender_pin=(taskset -c "$SENDER_CPUS")
[ -z "${RECEIVER_CPUS:-}" ] || receiver_pin=(taskset -c "$RECEIVER_CPUS")

fail() { echo "receive-rate.sh: $*" >&2; exit 2; }
case "${LISTEN:-vxlan}" in
  hp-erm) port=7932; receiver=(-H "$port"); flood_kind=() ;;
  vxlan) port=4789; receiver=(--listen "vxlan:$port"); flood_kind=(--vxlan) ;;
  *) fail "LISTEN must be hp-erm or vxlan" ;;
esac
case "${SIZES:-imix}" in
  imix) sizes=(--imix) ;;
  range) sizes=(--min-length 64 --max-length 1514) ;;
  *) fail "SIZES must be imix or range" ;;
esac
[ "$(id -u)" -eq 0 ] || fail "must run as root (it creates a network namespace)"
for setting in "SECONDS=$seconds" "SENDERS=$senders" "FLOWS=$flows" "ROUNDS=$rounds" \
               "TIME_BUDGET=$budget"; do
  positive "${setting#*=}" || fail "${setting%%=*} must be a positive number"
done
case "$quiet_wait" in ''|*[!0-9]*) fail "QUIET_WAIT must be a number" ;; esac
case "$sockets" in ''|*[!0-9]*) fail "SOCKETS must be a number" ;; esac
for rate in "${rates[@]}"; do
  positive "$rate" || fail "rates must be positive numbers, not '$rate'"
  [ "$(( rate * seconds / senders ))" -ge 1 ] || fail "rate $rate is too low for $senders senders"
done
mapfile -t rates < <(printf '%s\n' "${rates[@]}" | sort -n -u)
nerlin="$build/bin/nerlin"
[ -x "$nerlin" ] || fail "no $nerlin (build it first)"

work="$(mktemp -d /dev/shm/nerlin-receive-rate.XXXXXX)"
ns="nerlin-receive-$$"
cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++17 -Wall -Wextra -Werror -o "$work/udp-flood" "$root/bench/udp-flood.cpp"
g++ -O2 -std=c++17 -Wall -Wextra -Werror -pthread -o "$work/recvmmsg-sink" \
  "$root/bench/recvmmsg-sink.cpp"
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
inns() { ip netns exec "$ns" "$@"; }

wait_ready() { # FILE TEXT: until something listens on the UDP port and FILE has TEXT
  local i
  for i in $(seq 1 200); do
    if inns ss -Hunl "sport = :$port" | grep -q . && grep -q "$2" "$1" 2>/dev/null; then
      sleep 0.2 # the receiving threads are started
      return 0
    fi
    sleep 0.05
  done
  echo "receive-rate.sh: nothing ready on port $port:" >&2
  cat "$1" >&2
  return 1
}

pid_of() { pid_in "$ns" "$1"; } # PROGRAM: its process id

flood() { # COUNT RATE RECEIVER-PID -> "sent achieved tx-cpu rx-cpu busiest-thread-cpu"
  local i pids=() before after started ended
  before="$(thread_ticks "$3")"
  started="$(date +%s%N)"
  for i in $(seq 1 "$senders"); do
    inns timeout $(( seconds * 4 + 30 )) ${sender_pin[@]+"${sender_pin[@]}"} "$work/udp-flood" \
      --port "$port" \
      --count $(( $1 / senders )) --rate $(( $2 / senders )) --flows "$flows" --seed "$i" \
      "${sizes[@]}" ${flood_kind[@]+"${flood_kind[@]}"} >"$work/flood.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  ended="$(date +%s%N)"
  after="$(thread_ticks "$3")"
  local rx
  rx="$(join <(echo "$before") <(echo "$after") |
    awk -v hz="$(getconf CLK_TCK)" -v ns="$(( ended - started ))" 'NF == 3 {
      use = ($3 - $2) / hz * 100 / (ns / 1e9); all += use; if (use > top) top = use }
      END { printf "%.0f %.0f", all, top }')"
  # "sent S datagrams in T s (R datagrams/s) cpu C s": the senders overlap,
  # so the count over the longest time is the rate they offered together.
  cat "$work"/flood.* | awk -v rx="$rx" '{ sent += $2; if ($5 > t) t = $5; cpu += $10 }
    END { printf "%d %d %.0f %s\n", sent, (t > 0 ? sent / t : 0), (t > 0 ? cpu / t * 100 : 0), rx }'
  rm -f "$work"/flood.*
}

bare_run() { # SOCKETS COUNT RATE -> "sent received - - achieved tx-cpu rx-cpu top"
  inns timeout $(( seconds * 4 + 60 )) ${receiver_pin[@]+"${receiver_pin[@]}"} \
    "$work/recvmmsg-sink" --port "$port" --sockets "$1" \
    --idle-ms 500 --max-seconds $(( seconds * 4 + 40 )) >"$work/sink.out" 2>"$work/sink.err" &
  local sink=$!
  wait_ready "$work/sink.err" ready
  local sent achieved tx rx top
  read -r sent achieved tx rx top < <(flood "$2" "$3" "$(pid_of recvmmsg-sink)")
  wait "$sink" || true
  echo "$sent $(awk '/^received/ { print $2 }' "$work/sink.out") - - $achieved $tx $rx $top"
}

nerlin_run() { # COUNT RATE -> "sent processed kernel-dropped ring-dropped achieved tx rx top"
  rm -f "$work/out.pcap"
  inns timeout -s INT $(( seconds * 4 + 60 )) ${receiver_pin[@]+"${receiver_pin[@]}"} \
    "$nerlin" "${receiver[@]}" \
    ${nerlin_args[@]+"${nerlin_args[@]}"} -w "$work/out.pcap" >"$work/nerlin.out" 2>&1 &
  local capture=$!
  wait_ready "$work/nerlin.out" "listening on"
  local pid sent achieved tx rx top
  pid="$(pid_of nerlin)"
  read -r sent achieved tx rx top < <(flood "$1" "$2" "$pid")
  sleep 1 # let the receiver drain its sockets
  # SIGINT ends a capture normally, with its statistics; sent to nerlin
  # itself: a background job of a script ignores SIGINT, and so would the
  # timeout wrapper in between.
  [ -z "$pid" ] || kill -INT "$pid" 2>/dev/null || true
  wait "$capture" || true
  rm -f "$work/out.pcap"
  local processed kernel ring
  processed="$(awk '/^[0-9]+ packets were processed$/ { print $1 }' "$work/nerlin.out")"
  kernel="$(awk '/^[0-9]+ datagrams were dropped by the kernel/ { print $1 }' "$work/nerlin.out")"
  ring="$(awk '/^[0-9]+ packets were dropped due to buffer overflow$/ { print $1 }' \
    "$work/nerlin.out")"
  if [ -z "$processed" ]; then
    echo "receive-rate.sh: no statistics from nerlin at $2/s:" >&2
    cat "$work/nerlin.out" >&2
  fi
  echo "$sent ${processed:-0} ${kernel:--} ${ring:--} $achieved $tx $rx $top"
}

names=("bare 1")
[ "$sockets" -eq 0 ] || names+=("bare $sockets")
names+=(nerlin)
run() { # RECEIVER COUNT RATE
  case "$1" in
    nerlin) nerlin_run "$2" "$3" ;;
    *) bare_run "${1#bare }" "$2" "$3" ;;
  esac
}

echo "machine: $(nproc) CPUs, $(uname -r); rmem_max $(cat /proc/sys/net/core/rmem_max)"
echo "senders: $senders udp-flood processes of $flows flows each, ${SIZES:-imix} frames," \
  "${seconds} s per rate, $rounds rounds"
echo "nerlin: nerlin ${receiver[*]} ${nerlin_args[*]:+${nerlin_args[*]} }-w FILE (tmpfs)"
echo "CPUs: senders ${SENDER_CPUS:-any}, receiver ${RECEIVER_CPUS:-any}"
echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "(tx/s: the rate the senders reached; drops: nerlin's socket/ring drops; cpu: % of one" \
  "CPU over the sending time, of the senders, the receiver and its busiest thread;" \
  "*: the run found no quiet machine within QUIET_WAIT)"
printf '%5s %10s %-8s | %10s %10s %10s %8s %13s | %6s %6s %6s\n' round "rate/s" receiver "tx/s" \
  sent got lost drops tx rx top

declare -A ceilings=() # receiver -> the ceilings of the rounds, blank-separated
out_of_time=no
for round in $(seq 1 "$rounds"); do
  declare -A best=() climbing=()
  for name in "${names[@]}"; do best[$name]=0; climbing[$name]=yes; done
  turn=0
  for rate in "${rates[@]}"; do
    count=$(( rate * seconds / senders * senders ))
    order=()
    for k in $(seq 0 $(( ${#names[@]} - 1 ))); do
      order+=("${names[$(( (k + turn) % ${#names[@]} ))]}")
    done
    turn=$(( turn + 1 ))
    for name in "${order[@]}"; do
      [ "${climbing[$name]}" = yes ] || continue
      if [ $(( SECONDS + seconds + 5 )) -gt "$budget" ]; then out_of_time=yes; break 3; fi
      busy="$(wait_quiet)"
      read -r sent got kdrop ring achieved tx rx top < <(run "$name" "$count" "$rate")
      lost=$(( sent - got ))
      drops=-
      [ "$kdrop" = - ] || drops="$kdrop/$ring"
      printf '%5s %10s %-8s | %10s %10s %10s %8s %13s | %5s%% %5s%% %5s%%\n' "$round$busy" "$rate" \
        "$name" "$achieved" "$sent" "$got" "$lost" "$drops" "$tx" "$rx" "$top"
      if [ "$lost" -ne 0 ]; then
        climbing[$name]=no
      elif [ "$sent" -lt "$count" ] || [ "$(( achieved * 100 ))" -lt "$(( rate * 97 ))" ]; then
        climbing[$name]=short
      else
        best[$name]=$rate
      fi
    done
  done
  for name in "${names[@]}"; do
    mark=""
    [ "${climbing[$name]}" = no ] || mark="+" # never lost: the ceiling is higher
    ceilings[$name]="${ceilings[$name]:-} ${best[$name]}$mark"
  done
done
[ "$out_of_time" = no ] || echo "(time budget of $budget s used up: no further runs)"

echo
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
declare -A median=()
print_ceilings "${names[@]}"
echo "nerlin / bare 1 = $(ratio "${median[nerlin]}" "${median[bare 1]}")"
[ "$sockets" -eq 0 ] ||
  echo "bare $sockets / bare 1 = $(ratio "${median[bare $sockets]}" "${median[bare 1]}")"
