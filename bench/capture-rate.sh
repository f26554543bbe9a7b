#!/bin/bash
# Live capture against bare ones and tcpdump: the highest packet rate at which
# each of these drops nothing, capturing on one end of a veth pair:
#   bare     nerlin-pcap-sink: one libpcap handle opened as nerlin opens its
#            own, each packet copied into a ring, nothing written
#   fanout   nerlin-pcap-sink --handles HANDLES: as many such handles in one
#            PACKET_FANOUT group (hash by flow), each read by a thread of its own
#   nerlin   nerlin -i veth-rx -s 65535 NERLIN_ARGS -w FILE
#   tcpdump  tcpdump -n -i veth-rx -s 65535 TCPDUMP_ARGS -w FILE
# FILE is on tmpfs. nerlin-packet-flood sends into the other end from
# SENDER_THREADS threads, each pinned to one of SENDER_CPUS, through packet
# sockets that bypass the queueing discipline: UDP frames of 1024 flows
# (which a fanout group that hashes by flow can spread), 64, 576 and 1514
# bytes in the proportion 7:4:1. The capture runs under taskset on
# CAPTURE_CPUS, apart from the senders. Both ends live in network namespaces
# that the script creates and removes, so no traffic leaves them.
#
# A veth delivers a frame on the CPU that sent it: the kernel's copy into the
# capture's ring is done by the senders' threads, and shows in their CPU use.
# Into one handle the senders' CPUs contend for its socket's lock, which
# bounds what they reach at about 1.5M packets/s here, whatever the capture
# does; with a fanout group each CPU mostly takes another socket's lock.
# Loss = sent - what the program got (bare: captured; nerlin: processed, i.e.
# written; tcpdump: captured); the row shows beside it the drops the kernel
# counted: the program's own statistics (nerlin: kernel/ring, the others:
# kernel) and the veth pair's (`ip -s link`: dropped on either end). A rate
# counts as clean only if nothing was lost and the senders reached 97% of it.
#
# The rates rise; each program stops climbing at its first loss (or when the
# senders fall short), and its ceiling of the round is the highest rate up to
# which every rate was clean. ROUNDS rounds, the programs in turns that
# rotate from one rate to the next; the medians of the ceilings and their
# ratios are printed at the end. Each row shows the CPU use in % of one CPU
# over the sending time: of the senders (their own user and system time), of
# the capture's process, and of its busiest thread. Every process is bounded
# by `timeout`, the whole script by TIME_BUDGET. A benchmark, not a test.
#
# Usage: bench/capture-rate.sh [BUILD_DIR [SECONDS [RATES...]]]
#   BUILD_DIR  a build tree with bin/nerlin, bin/nerlin-packet-flood and
#              bin/nerlin-pcap-sink (default build/release)
#   SECONDS    sending time per rate (default 1)
#   RATES      packets per second (default 250000 500000 750000 1000000
#              1250000 1500000 1750000 2000000 2500000 3000000 3500000)
# Environment:
#   PROGRAMS        which to measure (default "bare fanout nerlin tcpdump")
#   HANDLES         the handles of the fanout capture (default 4)
#   NERLIN_ARGS     further options for nerlin (split at blanks)
#   TCPDUMP_ARGS    further options for tcpdump (default "-B 8192": the
#                   kernel buffer of nerlin's handle, 8 MiB)
#   SENDER_THREADS  sending threads (default 9)
#   SENDER_CPUS     their CPUs, comma-separated (default the last
#                   SENDER_THREADS CPUs)
#   CAPTURE_CPUS    the capture's CPUs, a taskset list (default the CPUs
#                   below the senders' but one)
#   ROUNDS          rounds of the climb (default 3)
#   TIME_BUDGET     seconds after which no further run starts (default 600)
#   QUIET_WAIT      seconds each run waits at most for a quiet machine, at
#                   most 3 tasks running (default 30; 0: no wait); a row
#                   marked * ran without it
# Runs as root; installs tcpdump through scripts/install-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/rate-common.sh
. "$root/bench/rate-common.sh"
build="${1:-$root/build/release}"
seconds="${2:-1}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ "${#rates[@]}" -gt 0 ] ||
  rates=(250000 500000 750000 1000000 1250000 1500000 1750000 2000000 2500000 3000000 3500000)
read -r -a programs <<<"${PROGRAMS:-bare fanout nerlin tcpdump}"
handles="${HANDLES:-4}"
read -r -a nerlin_args <<<"${NERLIN_ARGS:-}"
read -r -a tcpdump_args <<<"${TCPDUMP_ARGS--B 8192}"
threads="${SENDER_THREADS:-9}"
rounds="${ROUNDS:-3}"
budget="${TIME_BUDGET:-600}"
quiet_wait="${QUIET_WAIT:-30}"
cpus="$(nproc)"

fail() { echo "capture-rate.sh: $*" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "must run as root (it creates network namespaces)"
for setting in "SECONDS=$seconds" "SENDER_THREADS=$threads" "ROUNDS=$rounds" "HANDLES=$handles" \
               "TIME_BUDGET=$budget"; do
  positive "${setting#*=}" || fail "${setting%%=*} must be a positive number"
done
case "$quiet_wait" in ''|*[!0-9]*) fail "QUIET_WAIT must be a number" ;; esac
[ "${#programs[@]}" -gt 0 ] || fail "PROGRAMS names none"
for program in "${programs[@]}"; do
  case "$program" in bare|fanout|nerlin|tcpdump) ;; *) fail "PROGRAMS: unknown program '$program'" ;; esac
done
for rate in "${rates[@]}"; do
  positive "$rate" || fail "rates must be positive numbers, not '$rate'"
done
mapfile -t rates < <(printf '%s\n' "${rates[@]}" | sort -n -u)
[ "$threads" -lt "$cpus" ] || fail "SENDER_THREADS must leave CPUs for the capture"
sender_cpus="${SENDER_CPUS:-$(seq -s , $(( cpus - threads )) $(( cpus - 1 )))}"
capture_cpus="${CAPTURE_CPUS:-0-$(( cpus - threads - 2 < 0 ? 0 : cpus - threads - 2 ))}"
nerlin="$build/bin/nerlin"
flood="$build/bin/nerlin-packet-flood"
bare="$build/bin/nerlin-pcap-sink"
for program in "$nerlin" "$flood" "$bare"; do
  [ -x "$program" ] || fail "no $program (build it first)"
done
"$root/scripts/install-deps.sh" tcpdump

work="$(mktemp -d /dev/shm/nerlin-capture-rate.XXXXXX)"
sender="nerlin-capture-tx-$$"
receiver="nerlin-capture-rx-$$"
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
  # Neither side's own stack sends anything (IPv6 router solicitations and
  # the like): the capture sees only the sent frames.
  ip netns exec "$ns" sysctl -q -w "net.ipv6.conf.$device.disable_ipv6=1" || true
  ip -n "$ns" link set "$device" up
  ip -n "$ns" link set lo up
done
# An address on the capture's end, as capture interfaces mostly have one
# (a filter's netmask is read from it); the frames are for another MAC
# address, so the receiving stack drops them before IP.
ip -n "$receiver" address add 192.0.2.2/24 dev veth-rx


pid_of() { pid_in "$receiver" "$1"; } # PROGRAM: its process id

wait_capturing() { # PROGRAM: until it has its packet socket open and says it listens
  local attempt
  for attempt in $(seq 1 200); do
    if ip netns exec "$receiver" ss -H -0 -a 2>/dev/null | grep -q . &&
       grep -q "listening on" "$work/capture.out"; then
      sleep 0.3
      return 0
    fi
    sleep 0.05
  done
  echo "capture-rate.sh: $1 did not start:" >&2
  cat "$work/capture.out" >&2
  return 1
}

wait_drained() { # SECONDS: until the capture file has stopped growing (at most 5 s more)
  local before=-1 now attempt
  sleep "$1"
  for attempt in $(seq 1 20); do
    now="$(stat -c %s "$work/out.pcap" 2>/dev/null || echo 0)"
    [ "$now" != "$before" ] || return 0
    before="$now"
    sleep 0.25
  done
}

veth_dropped() { # the packets the veth pair dropped, both ends, both directions
  { ip -n "$sender" -s link show veth-tx; ip -n "$receiver" -s link show veth-rx; } |
    awk '/RX:|TX:/ { getline; d += $4 } END { print d + 0 }'
}

send() { # COUNT RATE CAPTURE-PID -> "sent achieved tx-cpu rx-cpu busiest-thread-cpu"
  local before after started ended
  before="$(thread_ticks "$3")"
  started="$(date +%s%N)"
  ip netns exec "$sender" timeout -k 5 $(( seconds * 4 + 30 )) "$flood" --interface veth-tx \
    --count "$1" --rate "$2" --threads "$threads" --cpus "$sender_cpus" >"$work/send.out" \
    2>&1 || true
  ended="$(date +%s%N)"
  after="$(thread_ticks "$3")"
  local line
  line="$(join <(echo "$before") <(echo "$after") |
    awk -v hz="$(getconf CLK_TCK)" -v ns="$(( ended - started ))" 'NF == 3 {
      use = ($3 - $2) / hz * 100 / (ns / 1e9); all += use; if (use > top) top = use }
      END { printf "%.0f %.0f", all, top }')"
  # "sent S packets in T s (R packets/s) cpu C s"
  awk -v rx="$line" '/^sent/ { printf "%d %d %.0f %s\n", $2, $2 / $5, $10 / $5 * 100, rx; found = 1 }
    END { if (!found) print "0 0 0 " rx }' "$work/send.out"
}

run() { # PROGRAM COUNT RATE -> "sent got dropped-by-program veth-dropped achieved tx rx top"
  local program="$1" count="$2" rate="$3" capture comm
  rm -f "$work/out.pcap"
  : >"$work/capture.out"
  local wrap=(ip netns exec "$receiver" timeout -k 10 -s INT $(( seconds * 4 + 90 ))
              taskset -c "$capture_cpus")
  case "$program" in
    nerlin)
      comm=nerlin
      "${wrap[@]}" "$nerlin" -i veth-rx -s 65535 ${nerlin_args[@]+"${nerlin_args[@]}"} \
        -w "$work/out.pcap" >"$work/capture.out" 2>&1 & ;;
    tcpdump)
      comm=tcpdump
      "${wrap[@]}" tcpdump -n -i veth-rx -s 65535 ${tcpdump_args[@]+"${tcpdump_args[@]}"} \
        -w "$work/out.pcap" >"$work/capture.out" 2>&1 & ;;
    bare|fanout)
      comm=nerlin-pcap-sin # the name cut to 15 characters
      "${wrap[@]}" "$bare" --interface veth-rx --snaplen 65535 \
        --handles "$([ "$program" = bare ] && echo 1 || echo "$handles")" \
        >"$work/capture.out" 2>&1 & ;;
  esac
  capture=$!
  if ! wait_capturing "$program"; then
    kill -INT "$(pid_of "$comm")" 2>/dev/null || true
    wait "$capture" || true
    echo "0 0 - 0 0 0 0 0"
    return
  fi
  local pid veth_before sent achieved tx rx top
  pid="$(pid_of "$comm")"
  veth_before="$(veth_dropped)"
  read -r sent achieved tx rx top < <(send "$count" "$rate" "$pid")
  # libpcap hands on a partly filled block of the kernel ring after the read
  # timeout: nerlin's and the bare one's is a millisecond, tcpdump's a second.
  case "$program" in
    bare|fanout) sleep 0.5 ;;
    nerlin) wait_drained 0.3 ;;
    tcpdump) wait_drained 1.3 ;;
  esac
  # SIGINT ends each capture normally, with its statistics; sent to the
  # program itself (a background job of a script ignores SIGINT).
  kill -INT "$pid" 2>/dev/null || true
  wait "$capture" || true
  rm -f "$work/out.pcap"
  local got dropped
  case "$program" in
    nerlin)
      got="$(awk '/^[0-9]+ packets were processed$/ { print $1 }' "$work/capture.out")"
      dropped="$(awk '/^[0-9]+ packets were dropped by the (kernel|driver)$/ { k += $1 }
        /^[0-9]+ packets were dropped due to buffer overflow$/ { r = $1 }
        END { print k + 0 "/" r + 0 }' \
        "$work/capture.out")" ;;
    tcpdump)
      got="$(awk '/packets captured$/ { print $1 }' "$work/capture.out")"
      dropped="$(awk '/packets dropped by kernel/ { print $1 }' "$work/capture.out")" ;;
    bare|fanout)
      got="$(awk '/^captured/ { print $2 }' "$work/capture.out")"
      dropped="$(awk '/^kernel dropped|^interface dropped/ { d += $3 } END { print d + 0 }' \
        "$work/capture.out")" ;;
  esac
  if [ -z "$got" ]; then
    echo "capture-rate.sh: no statistics from $program at $rate/s:" >&2
    cat "$work/capture.out" >&2
  fi
  echo "$sent ${got:-0} ${dropped:--} $(( $(veth_dropped) - veth_before )) $achieved $tx $rx $top"
}

echo "machine: $(nproc) CPUs, $(uname -r); $(tcpdump --version 2>&1 | head -n 1)"
echo "senders: $threads threads on CPUs $sender_cpus, ${seconds} s per rate, $rounds rounds;" \
  "captures on CPUs $capture_cpus"
echo "fanout: $handles handles in one PACKET_FANOUT group (hash, defragmentation)"
echo "nerlin: nerlin -i veth-rx -s 65535 ${nerlin_args[*]:+${nerlin_args[*]} }-w FILE"
echo "tcpdump: tcpdump -n -i veth-rx -s 65535 ${tcpdump_args[*]:+${tcpdump_args[*]} }-w FILE"
echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "(tx/s: the rate the senders reached; drops: the program's (nerlin: kernel/ring) and" \
  "the veth pair's; cpu: % of one CPU over the sending time, top: the busiest capture thread;" \
  "*: the run found no quiet machine within QUIET_WAIT)"
printf '%5s %10s %-8s | %10s %10s %10s %8s %9s %5s | %6s %6s %6s\n' round "rate/s" program \
  "tx/s" sent got lost drops veth "tx" "rx" "top"

declare -A ceilings=()
out_of_time=no
for round in $(seq 1 "$rounds"); do
  declare -A best=() climbing=()
  for program in "${programs[@]}"; do best[$program]=0; climbing[$program]=yes; done
  turn=0
  for rate in "${rates[@]}"; do
    count=$(( rate * seconds ))
    order=()
    for k in $(seq 0 $(( ${#programs[@]} - 1 ))); do
      order+=("${programs[$(( (k + turn) % ${#programs[@]} ))]}")
    done
    turn=$(( turn + 1 ))
    for program in "${order[@]}"; do
      [ "${climbing[$program]}" = yes ] || continue
      if [ $(( SECONDS + seconds + 6 )) -gt "$budget" ]; then out_of_time=yes; break 3; fi
      busy="$(wait_quiet)"
      read -r sent got dropped veth achieved tx rx top < <(run "$program" "$count" "$rate")
      lost=$(( sent - got ))
      printf '%5s %10s %-8s | %10s %10s %10s %8s %9s %5s | %5s%% %5s%% %5s%%\n' "$round$busy" "$rate" \
        "$program" "$achieved" "$sent" "$got" "$lost" "$dropped" "$veth" "$tx" "$rx" "$top"
      if [ "$lost" -ne 0 ]; then
        climbing[$program]=no
      elif [ "$sent" -lt "$count" ] || [ "$(( achieved * 100 ))" -lt "$(( rate * 97 ))" ]; then
        climbing[$program]=short
      else
        best[$program]=$rate
      fi
    done
  done
  for program in "${programs[@]}"; do
    mark=""
    [ "${climbing[$program]}" = no ] || mark="+" # never lost: the ceiling is higher
    ceilings[$program]="${ceilings[$program]:-} ${best[$program]}$mark"
  done
done
[ "$out_of_time" = no ] || echo "(time budget of $budget s used up: no further runs)"

echo
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
declare -A median=()
print_ceilings "${programs[@]}"
for program in fanout nerlin tcpdump; do
  if [ -n "${median[bare]:-}" ] && [ -n "${median[$program]:-}" ]; then
    echo "$program / bare = $(ratio "${median[$program]}" "${median[bare]}")"
  fi
done
