#!/bin/sh
# Tunnel throughput on one machine: two network namespaces joined by a veth,
# iperf3 TCP for a fixed time over
#   - the bare veth,
#   - two engines (qorv-engine-host), with the TUN and UDP offloads on and off,
#   - two engines with every extension on (obfuscation required, padding,
#     header mask, v2 trailer, post-quantum require/respond), beside plain,
#   - two wireguard-go peers (Debian's package, the reference),
# printing Gbit/s, the ratios engine / wireguard-go and engine / veth, and the
# CPU seconds each engine used (sender and receiver side). Veth, wireguard-go
# and the default engine run with one stream and with four; a line runs the
# default engine with 1, 2, 4 and 8 workers, and the last lines count, for as
# many workers, the datagrams a UDP stream at full rate loses.
# Everything runs inside a throwaway namespace made by qorv-ns; the host's
# own network is never touched.
#
#   bench/throughput.sh [BUILD_DIR]          (default: build/default)
#   SECONDS_PER_RUN=10 WORKERS=2 STREAMS=4 bench/throughput.sh   (STREAMS: the
#       parallel streams of the offload rows, 1 by default; WORKERS: the
#       engine's workers outside the scaling line, 2 by default)
#   ENGINE_ONLY=1 PERF_DIR=/tmp/prof bench/throughput.sh   (veth and the default
#       engine setting only; perf profiles of both engines into PERF_DIR)
#   THREADS=1 ...   per-thread CPU and run-queue wait of both engines
#   IDLE=5 ...      the CPU both engines use in 5 idle seconds after each run
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${QORV_NS:-}" != 1 ]; then
  build=$(cd "${1:-$root/build/default}" && pwd)
  cmake --build "$build" --target qorv-ns qorv-engine-host >/dev/null
  for tool in iperf3 jq wg wireguard-go; do
    command -v "$tool" >/dev/null || { echo "throughput.sh: $tool is missing" >&2; exit 1; }
  done
  exec "$build/testing/qorv-ns" /bin/sh "$0" "$build"
fi

# ---- inside the throwaway namespace ------------------------------------------
build=$1
host="$build/testing/qorv-engine-host"
secs=${SECONDS_PER_RUN:-10}
workers=${WORKERS:-2}
streams=${STREAMS:-1}
work=$(mktemp -d)
pids=""

. "$(dirname "$0")/ns-lab.sh"

key_a=$(wg genkey); pub_a=$(printf '%s\n' "$key_a" | wg pubkey)
key_b=$(wg genkey); pub_b=$(printf '%s\n' "$key_b" | wg pubkey)

# Extra configuration lines: device lines of each side (after the defaults,
# so they override them) and lines of the peer section of both.
dev_a=""
dev_b=""
peer_extra=""

# engine(ENV...) with the offload switches given as NAME=VALUE words; the
# measurement is $probe (measure: TCP, measure_udp: UDP loss).
probe=measure
engine_run() {
  cat >"$work/a.conf" <<EOF
private_key=$key_a
listen_port=51820
obfuscation=off
rotation_ladder=false
$dev_a
public_key=$pub_b
endpoint=10.9.0.2:51820
allowed_ip=10.77.0.2/32
$peer_extra
EOF
  cat >"$work/b.conf" <<EOF
private_key=$key_b
listen_port=51820
obfuscation=off
rotation_ladder=false
$dev_b
public_key=$pub_a
endpoint=10.9.0.1:51820
allowed_ip=10.77.0.1/32
$peer_extra
EOF
  rm -f "$work/a.ready" "$work/b.ready"
  ip netns exec qa env "$@" "$host" --tun qva --workers "$workers" --config "$work/a.conf" --ready-file "$work/a.ready" \
    >"$work/a.log" 2>&1 &
  pa=$!
  ip netns exec qb env "$@" "$host" --tun qvb --workers "$workers" --config "$work/b.conf" --ready-file "$work/b.ready" \
    >"$work/b.log" 2>&1 &
  pb=$!
  pids="$pids $pa $pb"
  if ! wait_for "$work/a.ready" || ! wait_for "$work/b.ready"; then
    cat "$work/a.log" "$work/b.log" >&2
    return 1
  fi
  a ip link set qva mtu 1420 up; a ip addr add 10.77.0.1/24 dev qva
  b ip link set qvb mtu 1420 up; b ip addr add 10.77.0.2/24 dev qvb
  if [ -n "${PERF_DIR:-}" ]; then
    # Profiles of both engines while the transfer runs (sender a, receiver b),
    # from its second second: perf follows only the threads that exist when it
    # attaches, and an engine starts some of its data-path threads with the
    # first traffic.
    span=$((secs > 2 ? secs - 2 : 1))
    (sleep 1; perf record -q -g -o "$PERF_DIR/sender.data" -p "$pa" -- sleep "$span") >/dev/null 2>&1 &
    perf_a=$!
    (sleep 1; perf record -q -g -o "$PERF_DIR/receiver.data" -p "$pb" -- sleep "$span") >/dev/null 2>&1 &
    perf_b=$!
    "$probe" 10.77.0.2
    wait "$perf_a" "$perf_b" 2>/dev/null || true
  else
    "$probe" 10.77.0.2
  fi
  # CPU seconds each engine used (all threads), to tell a CPU-bound engine
  # from one that waits.
  tck=$(getconf CLK_TCK)
  if [ -n "${THREADS:-}" ]; then
    for t in /proc/$pa/task/* /proc/$pb/task/*; do
      awk -v t="$tck" -v f="$t" '{ printf "%s %s %.1f ", f, $2, ($14 + $15) / t }' "$t/stat" >&2; awk '{ printf "run %.1fs runqueue-wait %.1fs\n", $1/1e9, $2/1e9 }' "$t/schedstat" >&2
    done
  fi
  awk -v t="$tck" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$pa/stat" >"$work/cpu_a" 2>/dev/null || true
  awk -v t="$tck" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$pb/stat" >"$work/cpu_b" 2>/dev/null || true
  if [ -n "${IDLE:-}" ]; then
    # The engines after the transfer, with nothing to carry: their threads
    # should sleep, not poll.
    ia=$(awk '{ print $14 + $15 }' "/proc/$pa/stat"); ib=$(awk '{ print $14 + $15 }' "/proc/$pb/stat")
    sleep "$IDLE"
    awk -v t="$tck" -v s="$IDLE" -v a0="$ia" -v b0="$ib" -v a1="$(awk '{ print $14 + $15 }' "/proc/$pa/stat")" \
      -v b1="$(awk '{ print $14 + $15 }' "/proc/$pb/stat")" \
      'BEGIN { printf "idle %s s after the run: CPU s sender %.2f, receiver %.2f\n", s, (a1 - a0) / t, (b1 - b0) / t }' >&2
  fi
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
}

wireguard_go_run() {
  mkdir -p /run/wireguard
  mount -t tmpfs tmpfs /run/wireguard
  ip netns exec qa env WG_PROCESS_FOREGROUND=1 wireguard-go wga >"$work/wga.log" 2>&1 &
  pa=$!
  ip netns exec qb env WG_PROCESS_FOREGROUND=1 wireguard-go wgb >"$work/wgb.log" 2>&1 &
  pb=$!
  pids="$pids $pa $pb"
  wait_for /run/wireguard/wga.sock && wait_for /run/wireguard/wgb.sock
  printf '%s\n' "$key_a" >"$work/wga.key"
  printf '%s\n' "$key_b" >"$work/wgb.key"
  a wg set wga private-key "$work/wga.key" listen-port 51820 peer "$pub_b" endpoint 10.9.0.2:51820 \
    allowed-ips 10.77.0.2/32
  b wg set wgb private-key "$work/wgb.key" listen-port 51820 peer "$pub_a" endpoint 10.9.0.1:51820 \
    allowed-ips 10.77.0.1/32
  a ip link set wga mtu 1420 up; a ip addr add 10.77.0.1/24 dev wga
  b ip link set wgb mtu 1420 up; b ip addr add 10.77.0.2/24 dev wgb
  measure 10.77.0.2
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
}

ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else printf "n/a" }'; }

row() { # LABEL GBITS  (engine rows add the ratios and the CPU seconds)
  printf '%-48s %8s Gbit/s' "$1" "$2"
  if [ -n "${3:-}" ]; then
    printf '   x%s of wireguard-go, x%s of veth   (CPU s: sender %s, receiver %s)' "$(ratio "$2" "$3")" \
      "$(ratio "$2" "$4")" "$(cat "$work/cpu_a")" "$(cat "$work/cpu_b")"
  fi
  printf '\n'
}

echo "iperf3 TCP, ${secs} s per run, $(nproc) CPUs, engine workers: $workers, streams: $streams (4 where marked)"
saved_streams=$streams
streams=1; raw1=$(measure 10.9.0.2)
streams=4; raw4=$(measure 10.9.0.2)
row "veth (no tunnel), 1 stream" "$raw1"
row "veth (no tunnel), 4 streams" "$raw4"
if [ -n "${ENGINE_ONLY:-}" ]; then wg1=0; wg4=0; else
streams=1; wg1=$(wireguard_go_run)
streams=4; wg4=$(wireguard_go_run)
fi
row "wireguard-go <-> wireguard-go, 1 stream" "$wg1"
row "wireguard-go <-> wireguard-go, 4 streams" "$wg4"
streams=4
e=$(engine_run QV_TUN_GSO=1 QV_GSO=1)
row "engine: default offloads, 4 streams" "$e" "$wg4" "$raw4"
streams=$saved_streams
if [ "$streams" = 4 ]; then wg=$wg4; raw=$raw4; else wg=$wg1; raw=$raw1; fi

for setting in \
  "vnet-hdr + TUN GSO on, UDP GSO on|QV_TUN_GSO=1 QV_GSO=1" \
  "vnet-hdr + TUN GSO on, UDP GSO off|QV_TUN_GSO=1 QV_GSO=0" \
  "vnet-hdr, TUN GSO off, UDP GSO on|QV_TUN_GSO=0 QV_GSO=1" \
  "vnet-hdr, TUN GSO off, UDP GSO off|QV_TUN_GSO=0 QV_GSO=0" \
  "no vnet-hdr, UDP GSO on|QV_TUN_OFFLOAD=0 QV_GSO=1" \
  "no vnet-hdr, UDP GSO off|QV_TUN_OFFLOAD=0 QV_GSO=0"; do
  label=${setting%%|*}
  vars=${setting#*|}
  # shellcheck disable=SC2086
  e=$(engine_run $vars)
  row "engine: $label" "$e" "$wg" "$raw"
  [ -n "${plain:-}" ] || plain=$e
  [ -z "${ENGINE_ONLY:-}" ] || break
done

# Every extension on, with the first (default) offload setting: beside plain.
dev_a="obfuscation=required
padding=16-64
pq_psk=require"
dev_b="obfuscation=required
padding=16-64
pq_psk=respond"
peer_extra="header_mask=on
obfuscation_trailer=v2"
e=$(engine_run QV_TUN_GSO=1 QV_GSO=1)
printf '%-48s %8s Gbit/s   x%s of plain, x%s of wireguard-go   (CPU s: sender %s, receiver %s)\n' \
  "engine: every extension on" "$e" "$(ratio "$e" "$plain")" "$(ratio "$e" "$wg")" "$(cat "$work/cpu_a")" \
  "$(cat "$work/cpu_b")"
dev_a=""
dev_b=""
peer_extra=""

# Worker scaling: the default setting with 1, 2, 4 and 8 workers.
saved_workers=$workers
line="engine workers (Gbit/s, $streams stream(s)):"
for workers in 1 2 4 8; do
  e=$(engine_run QV_TUN_GSO=1 QV_GSO=1)
  line="$line  $workers: $e (CPU s $(cat "$work/cpu_a")/$(cat "$work/cpu_b"))"
done
workers=$saved_workers
echo "$line"

# Loss of a UDP train at full rate with 1, 2, 4 and 8 workers and three
# crypto threads, as the engine tests send theirs: the tests check only that
# what arrives is in order and intact, how much arrives is measured here.
probe=measure_udp
for workers in 1 2 4 8; do
  echo "engine UDP at full rate, workers $workers: $(engine_run QV_TUN_GSO=1 QV_GSO=1 QV_CRYPTO_THREADS=3)"
done
probe=measure
workers=$saved_workers
echo "targets: 4 streams >= 0.5x veth, 1 stream >= 0.4x veth, engine >= 5x wireguard-go"
