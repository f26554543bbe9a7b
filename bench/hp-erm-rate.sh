#!/bin/bash
# HP ERM destination host against a bare receiver: the highest rate of
# datagrams per second that each takes without losing one, on loopback inside
# a network namespace that the script creates (and removes).
#
# For every rate of a rising list, udp-flood sends a bounded number of HP ERM
# datagrams (mirrored frames of 64 to 1514 bytes) to 127.0.0.1, first to
# recvmmsg-sink (a bare recvmmsg loop with the same socket receive buffer
# that nerlin asks for), then to `nerlin -H PORT -w FILE`. Loss = sent -
# captured: for the bare receiver what it received, for nerlin the packets
# it processed (the report lines of its statistics). The sender on loopback
# also does the kernel's receive work, so a slow receiver slows it down: the
# rate it achieved is shown beside each result, and a rate the senders did
# not reach (97%) does not count as a clean one. Every run is bounded by
# `timeout`. A benchmark, not a test: nothing here asserts a figure.
#
# Usage: bench/hp-erm-rate.sh [BUILD_DIR [SECONDS [RATES...]]]
#   BUILD_DIR  a build tree with bin/nerlin (default build/release)
#   SECONDS    sending time per rate (default 2; the count is rate x SECONDS,
#              at most 4000000)
#   RATES      datagrams per second (default 50000 100000 200000 400000
#              600000 800000 1200000)
# SENDERS in the environment sets the number of parallel senders (default 4).
# LISTEN=vxlan measures the VXLAN receiver instead (`nerlin --listen vxlan`,
# VXLAN datagrams to port 4789) against the same bare receiver.
# Runs as root (it creates a network namespace).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
seconds="${2:-2}"
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ "${#rates[@]}" -gt 0 ] || rates=(50000 100000 200000 400000 600000 800000 1200000)
senders="${SENDERS:-4}"
case "${LISTEN:-hp-erm}" in
  hp-erm) port=7932; receiver=(-H "$port"); flood_kind=(); label="nerlin -H" ;;
  vxlan) port=4789; receiver=(--listen "vxlan:$port"); flood_kind=(--vxlan); label="nerlin --listen vxlan" ;;
  *) echo "hp-erm-rate.sh: LISTEN must be hp-erm or vxlan" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "hp-erm-rate.sh: must run as root (it creates a network namespace)" >&2
  exit 2
fi
nerlin="$build/bin/nerlin"
[ -x "$nerlin" ] || { echo "hp-erm-rate.sh: no $nerlin (build it first)" >&2; exit 2; }
case "$seconds" in ''|*[!0-9]*|0) echo "hp-erm-rate.sh: SECONDS must be a positive number" >&2; exit 2 ;; esac

work="$(mktemp -d /dev/shm/nerlin-hp-erm-rate.XXXXXX)"
ns="nerlin-rate-$$"
cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++17 -Wall -Wextra -Werror -o "$work/udp-flood" "$root/bench/udp-flood.cpp"
g++ -O2 -std=c++17 -Wall -Wextra -Werror -pthread -o "$work/recvmmsg-sink" "$root/bench/recvmmsg-sink.cpp"
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
inns() { ip netns exec "$ns" "$@"; }

# Waits until something in the namespace listens on the UDP port.
wait_bound() {
  local i
  for i in $(seq 1 100); do
    if inns ss -Hunl "sport = :$port" | grep -q .; then return 0; fi
    sleep 0.05
  done
  echo "hp-erm-rate.sh: nothing bound to port $port" >&2
  return 1
}

flood() { # COUNT RATE -> prints the number sent; the achieved rate goes to $work/achieved
  # Several senders share the count and the rate: one sender alone cannot
  # offer more than a few hundred thousand datagrams per second here.
  local i pids=()
  for i in $(seq 1 "$senders"); do
    inns timeout $(( seconds * 4 + 30 )) "$work/udp-flood" --port "$port" \
      --count $(( $1 / senders )) --rate $(( $2 / senders )) --seed "$i" ${flood_kind[@]+"${flood_kind[@]}"} \
      >"$work/flood.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  cat "$work"/flood.* | awk '{ sent += $2; gsub(/[(]/, "", $7); rate += $7 } END { print rate }' \
    >>"$work/achieved"
  cat "$work"/flood.* | awk '{ sent += $2 } END { print sent }'
  rm -f "$work"/flood.*
}

bare_run() { # COUNT RATE -> "sent received"
  inns timeout $(( seconds * 4 + 60 )) "$work/recvmmsg-sink" --port "$port" --idle-ms 500 \
    --max-seconds $(( seconds * 4 + 40 )) >"$work/sink.out" 2>/dev/null &
  local sink=$!
  wait_bound
  local sent
  sent="$(flood "$1" "$2")"
  wait "$sink" || true
  echo "$sent $(awk '/^received/ { print $2 }' "$work/sink.out")"
}

nerlin_run() { # COUNT RATE -> "sent processed dropped-buffer"
  rm -f "$work/out.pcap"
  inns timeout -s INT $(( seconds * 4 + 60 )) "$nerlin" "${receiver[@]}" -w "$work/out.pcap" \
    >"$work/nerlin.out" 2>&1 &
  local capture=$!
  wait_bound
  local sent
  sent="$(flood "$1" "$2")"
  sleep 1 # let the receiver drain its socket
  # SIGINT ends a capture normally, with its statistics. Sent to nerlin
  # itself (by process id): a background job of a script ignores SIGINT,
  # and so would the timeout wrapper in between.
  local pid
  for pid in $(ip netns pids "$ns"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nerlin ]; then kill -INT "$pid" 2>/dev/null || true; fi
  done
  wait "$capture" || true
  local processed dropped
  processed="$(awk '/^[0-9]+ packets were processed$/ { print $1 }' "$work/nerlin.out")"
  dropped="$(awk '/^[0-9]+ packets were dropped due to buffer overflow$/ { print $1 }' \
    "$work/nerlin.out")"
  echo "$sent ${processed:-0} ${dropped:-0}"
}

reached() { # ACHIEVED RATE: true when the senders reached 97% of RATE
  awk -v a="${1:-0}" -v r="$2" 'BEGIN { exit !(a >= 0.97 * r) }'
}

echo "machine: $(nproc) CPUs, $(uname -r); rmem_max $(cat /proc/sys/net/core/rmem_max)"
printf '%10s %10s | %10s %10s %10s | %10s %10s %10s %8s\n' "rate/s" "sent" "sent at/s" \
  "bare got" "bare loss" "sent at/s" "nerlin got" "loss" "ring"
best_bare=0
best_nerlin=0
for rate in "${rates[@]}"; do
  count=$(( rate * seconds ))
  [ "$count" -le 4000000 ] || count=4000000
  count=$(( count / senders * senders ))
  : >"$work/achieved"
  read -r bare_sent bare_got < <(bare_run "$count" "$rate")
  read -r n_sent n_got n_drop < <(nerlin_run "$count" "$rate")
  bare_loss=$(( bare_sent - bare_got ))
  n_loss=$(( n_sent - n_got ))
  { read -r bare_at; read -r n_at; } <"$work/achieved"
  printf '%10s %10s | %10s %10s %10s | %10s %10s %10s %8s\n' "$rate" "$bare_sent" "$bare_at" \
    "$bare_got" "$bare_loss" "$n_at" "$n_got" "$n_loss" "$n_drop"
  # A rate counts only if the senders really offered it (97%): on loopback
  # a slow receiver also slows its senders down.
  if [ "$bare_loss" -eq 0 ] && [ "$bare_sent" -eq "$count" ] && reached "$bare_at" "$rate"; then
    best_bare=$rate
  fi
  if [ "$n_loss" -eq 0 ] && [ "$n_sent" -eq "$count" ] && reached "$n_at" "$rate"; then
    best_nerlin=$rate
  fi
done
echo
echo "highest zero-loss rate: bare recvmmsg $best_bare/s, $label $best_nerlin/s"
if [ "$best_bare" -gt 0 ]; then
  awk -v n="$best_nerlin" -v b="$best_bare" 'BEGIN { printf "nerlin / bare = %.2f\n", n / b }'
fi
