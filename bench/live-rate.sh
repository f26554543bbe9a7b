#!/bin/bash
# Live capture against tcpdump: the highest packet rate at which
# `nerlin -i VETH --erspan -w FILE` and `tcpdump -i VETH -w FILE` each drop
# nothing. tcpreplay replays a generated ERSPAN capture (mirrored frames of 64
# to 1514 bytes) at rising rates into one end of a veth pair; the capture
# runs on the other end. Both ends live in network namespaces that the script
# creates and removes, so no traffic leaves them. Drops are what the
# programs' own statistics report: for nerlin the kernel and the
# buffer-overflow drops, for tcpdump the kernel drops; a capture that got
# fewer packets than were sent counts the difference as dropped too. Every
# run is bounded by `timeout`. A benchmark, not a test.
#
# Usage: bench/live-rate.sh [BUILD_DIR [SECONDS [RATES...]]]
#   BUILD_DIR  a build tree with bin/nerlin and bin/nerlin-gen-capture
#              (default build/release)
#   SECONDS    replay time per rate (default 2; at most 2000000 packets)
#   RATES      packets per second (default 25000 50000 100000 200000 300000
#              400000)
# Runs as root; installs tcpreplay and tcpdump through scripts/install-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-2}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ "${#rates[@]}" -gt 0 ] || rates=(25000 50000 100000 200000 300000 400000)

if [ "$(id -u)" -ne 0 ]; then
  echo "live-rate.sh: must run as root (it creates network namespaces)" >&2
  exit 2
fi
case "$seconds" in ''|*[!0-9]*|0) echo "live-rate.sh: SECONDS must be a positive number" >&2; exit 2 ;; esac
nerlin="$build/bin/nerlin"
generator="$build/bin/nerlin-gen-capture"
for program in "$nerlin" "$generator"; do
  [ -x "$program" ] || { echo "live-rate.sh: no $program (build it first)" >&2; exit 2; }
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
  set -- $side
  # Room for the encapsulated frames (up to 1514 + 50 bytes).
  ip -n "$1" link set "$2" mtu 9000 up
  ip -n "$1" link set lo up
done
# Nothing of the receiver's own stack answers on the capture side.
ip netns exec "$receiver" sysctl -q -w net.ipv6.conf.veth-rx.disable_ipv6=1 || true

max_packets=2000000
"$generator" --kind erspan --count "$max_packets" --seed 20231116 "$work/in.pcap"

# Sends SIGINT to the processes named $2 in namespace $1, by process id: a
# background job of a script ignores SIGINT, so the signal goes to the
# capture program itself.
interrupt() {
  local pid
  for pid in $(ip netns pids "$1"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]; then kill -INT "$pid" 2>/dev/null || true; fi
  done
}

wait_capturing() { # NAME: until the program has its packet socket open
  local i
  for i in $(seq 1 100); do
    if ip netns exec "$receiver" ss -H -0 -a 2>/dev/null | grep -q .; then sleep 0.2; return 0; fi
    sleep 0.05
  done
  sleep 1
}

replay() { # COUNT RATE -> packets sent
  ip netns exec "$sender" timeout $(( seconds * 4 + 60 )) tcpreplay -q -i veth-tx --pps="$2" \
    --limit="$1" "$work/in.pcap" 2>&1 | awk '/Actual:/ { print $2 }'
}

run() { # PROGRAM COUNT RATE -> "sent captured dropped"
  local program="$1" count="$2" rate="$3" capture
  rm -f "$work/out.pcap"
  if [ "$program" = nerlin ]; then
    ip netns exec "$receiver" timeout -s INT $(( seconds * 4 + 90 )) "$nerlin" -i veth-rx --erspan \
      -s 65535 -w "$work/out.pcap" >"$work/capture.out" 2>&1 &
  else
    ip netns exec "$receiver" timeout -s INT $(( seconds * 4 + 90 )) tcpdump -n -i veth-rx \
      -w "$work/out.pcap" >"$work/capture.out" 2>&1 &
  fi
  capture=$!
  wait_capturing
  local sent
  sent="$(replay "$count" "$rate")"
  sleep 1
  interrupt "$receiver" "$program"
  wait "$capture" || true
  local captured dropped
  if [ "$program" = nerlin ]; then
    captured="$(awk '/packets were captured by the application/ { print $1 }' "$work/capture.out")"
    dropped="$(awk '/dropped by the kernel|dropped due to buffer overflow/ { d += $1 } END { print d + 0 }' \
      "$work/capture.out")"
  else
    captured="$(awk '/packets captured$/ { print $1 }' "$work/capture.out")"
    dropped="$(awk '/packets dropped by kernel/ { print $1 }' "$work/capture.out")"
  fi
  captured="${captured:-0}"
  dropped="${dropped:-0}"
  # Packets the program never saw count as dropped too.
  if [ "${sent:-0}" -gt "$(( captured + dropped ))" ]; then dropped=$(( sent - captured )); fi
  echo "${sent:-0} $captured $dropped"
}

echo "machine: $(nproc) CPUs, $(uname -r); $(tcpdump --version 2>&1 | head -n 1); $(tcpreplay -V 2>&1 | head -n 1)"
printf '%10s | %10s %10s %8s | %10s %10s %8s\n' "rate/s" "sent" "nerlin" "dropped" "sent" "tcpdump" "dropped"
best_nerlin=0
best_tcpdump=0
for rate in "${rates[@]}"; do
  count=$(( rate * seconds ))
  [ "$count" -le "$max_packets" ] || count=$max_packets
  read -r n_sent n_got n_drop < <(run nerlin "$count" "$rate")
  read -r t_sent t_got t_drop < <(run tcpdump "$count" "$rate")
  printf '%10s | %10s %10s %8s | %10s %10s %8s\n' "$rate" "$n_sent" "$n_got" "$n_drop" \
    "$t_sent" "$t_got" "$t_drop"
  if [ "$n_drop" -eq 0 ] && [ "$n_sent" -eq "$count" ]; then best_nerlin=$rate; fi
  if [ "$t_drop" -eq 0 ] && [ "$t_sent" -eq "$count" ]; then best_tcpdump=$rate; fi
done
echo
echo "highest rate without drops: nerlin $best_nerlin/s, tcpdump $best_tcpdump/s"
