# Shared by the throughput benches, sourced inside the throwaway namespace
# once `secs`, `streams`, `work` and `pids` are set: two namespaces qa
# (10.9.0.1) and qb (10.9.0.2) joined by a veth, clean-up of background
# processes and the work directory, and one iperf3 measurement.

cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# (Background processes are started with `ip netns exec` itself, so that $!
# is their own process id.)
a() { ip netns exec qa "$@"; }
b() { ip netns exec qb "$@"; }

ip netns add qa
ip netns add qb
a ip link set lo up
b ip link set lo up
ip link add va netns qa type veth peer name vb netns qb
a ip addr add 10.9.0.1/24 dev va
b ip addr add 10.9.0.2/24 dev vb
a ip link set va up
b ip link set vb up

wait_for() { # FILE
  i=0
  while [ ! -s "$1" ] && [ ! -S "$1" ]; do  # a file with content, or a socket
    i=$((i + 1))
    [ $i -lt 500 ] || { echo "$(basename "$0"): $1 did not appear" >&2; return 1; }
    sleep 0.02
  done
}

# iperf3 from qa to ADDRESS in qb for $secs seconds with the client
# options OPTIONS...; prints iperf3's JSON (empty when the run failed).
iperf_run() { # ADDRESS OPTIONS...
  dst=$1
  shift
  ip netns exec qb iperf3 -s -1 -B "$dst" >/dev/null 2>&1 &
  srv=$!
  i=0
  while ! b sh -c "ss -ltn | grep -q ':5201 '"; do
    i=$((i + 1)); [ $i -lt 250 ] || break; sleep 0.02
  done
  a timeout $((secs + 30)) iperf3 -c "$dst" -t "$secs" --connect-timeout 5000 -J "$@" 2>/dev/null || true
  kill "$srv" 2>/dev/null || true
  wait "$srv" 2>/dev/null || true
}

# iperf3 TCP from qa to ADDRESS in qb with $streams parallel streams; prints
# Gbit/s received, and leaves in $work/bytes the bytes sent in all (the first
# second included).
measure() { # ADDRESS
  # A short run first completes the handshake and opens the TCP window.
  out=$(iperf_run "$1" -P "$streams" -O 1)
  [ -z "${DEBUG_IPERF:-}" ] || printf '%s' "$out" | jq -c '.intervals[].sum | [.seconds, .bits_per_second, .retransmits]' >&2
  printf '%s' "$out" | jq -r '[.intervals[].sum.bytes] | add // 0' >"$work/bytes" 2>/dev/null || echo 0 >"$work/bytes"
  bps=$(printf '%s' "$out" | jq -r '.end.sum_received.bits_per_second // 0' 2>/dev/null || echo 0)
  awk -v b="${bps:-0}" 'BEGIN { printf "%.2f", b / 1e9 }'
}

# iperf3 UDP from qa to ADDRESS in qb: 1200-byte datagrams as fast as the
# sender can write them. Prints "LOST/SENT lost (P %), O out of order": what
# a tunnel drops when its sender outruns it, and whether it ever reorders.
measure_udp() { # ADDRESS
  out=$(iperf_run "$1" -u -b 0 -l 1200)
  printf '%s' "$out" | jq -r '"\(.end.sum.lost_packets // 0)/\(.end.sum.packets // 0) lost (\(.end.sum.lost_percent // 0 | floor) %), \([.end.streams[].udp.out_of_order // 0] | add // 0) out of order"' 2>/dev/null ||
    echo "no result"
}
