# Shared by receive-rate.sh and capture-rate.sh (sourced, not run): the
# checks of their numbers, the wait for a quiet machine, the CPU ticks of a
# process's threads, and the table of the zero-loss ceilings at the end.

positive() { case "$1" in ''|*[!0-9]*|0) return 1 ;; esac; }

# Waits at most $quiet_wait seconds until at most 3 tasks (other than this
# one) are running, the largest count of three samples a tenth of a second
# apart. Prints nothing if it got that, "*" if not.
wait_quiet() {
  local end=$(( SECONDS + quiet_wait )) running
  while :; do
    running="$(for _ in 1 2 3; do awk '/^procs_running/ { print $2 - 1 }' /proc/stat; sleep 0.1
      done | sort -n | tail -n 1)"
    [ "$running" -gt 3 ] || return 0
    [ "$SECONDS" -lt "$end" ] || { echo "*"; return 0; }
    sleep 0.5
  done
}

pid_in() { # NAMESPACE PROGRAM: the process id of PROGRAM in the namespace
  local pid
  for pid in $(ip netns pids "$1"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]; then echo "$pid"; return 0; fi
  done
}

thread_ticks() { # PID: "TID TICKS" of each of its threads (user and system clock ticks)
  local task
  for task in "/proc/$1/task/"*; do
    echo "${task##*/} $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null || echo 0)"
  done 2>/dev/null | sort -k 1,1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

# NAMES...: prints the ceilings of each name's rounds (the associative array
# `ceilings`) and their median, which it leaves in the associative array
# `median` (declared by the caller).
print_ceilings() {
  local name
  echo "zero-loss ceilings per round (+: no loss at any rate the senders reached)," \
    "and their median (the lower middle one for an even count):"
  for name in "$@"; do
    median[$name]="$(printf '%s\n' ${ceilings[$name]} | tr -d + | sort -n |
      awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }')"
    printf '  %-8s %-40s median %s/s\n' "$name" "${ceilings[$name]# }" "${median[$name]}"
  done
}
