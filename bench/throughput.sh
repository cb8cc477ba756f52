#!/bin/sh
# Tunnel throughput on one machine: two network namespaces joined by a veth,
# iperf3 TCP for a fixed time over
#   - the bare veth,
#   - two engines (qorv-tunnel-server), with the TUN and UDP offloads on and off,
#   - two engines with every extension on (obfuscation required, padding,
#     header mask, v2 trailer, post-quantum require/respond), beside plain,
#   - two wireguard-go peers of the installed package (Debian 12's), and two
#     of Debian 13's (with UDP GSO/GRO and TUN offloads), the references,
# printing Gbit/s, the ratios engine / each wireguard-go and engine / veth, and
# the CPU seconds each engine used, in all and per GB carried (sender and
# receiver side), its threads' context switches per GB and how busy the
# whole machine was meanwhile. Veth, both
# wireguard-go and the default engine run with one stream and with four; a
# line runs the default engine with 1, 2, 4 and 8 workers, and the last lines count, for as
# many workers, the datagrams a UDP stream at full rate loses.
# Everything runs inside a throwaway namespace made by qorv-ns; the host's
# own network is never touched. Debian 13's wireguard-go is fetched once, before
# that, as a package file (apt-get download through a sources list of its own
# for the trixie suite of the Debian archive this machine uses) and unpacked
# into BUILD_DIR/bench/wireguard-go-trixie; nothing is installed.
#
#   bench/throughput.sh [BUILD_DIR]          (default: build/default)
#   SECONDS_PER_RUN=10 WORKERS=2 STREAMS=4 bench/throughput.sh   (STREAMS: the
#       parallel streams of the offload rows, 1 by default; WORKERS: the
#       engine's workers outside the scaling line, 2 by default)
#   ENGINE_ONLY=1 PERF_DIR=/tmp/prof bench/throughput.sh   (veth and the default
#       engine setting only; perf profiles of both engines into PERF_DIR, the
#       last run's, which is the default setting with STREAMS streams)
#   EXT_PAIRS=5 ... alternating plain and every-extension runs (3 by default)
#   RUNS=3 ...      the veth, wireguard-go and engine rows as the median of 3
#       runs each (1 by default; the CPU and busy figures are the last run's)
#   THREADS=1 ...   per-thread CPU, run-queue wait and context switches
#       (voluntary/involuntary) of both engines
#   IDLE=5 ...      the CPU both engines use in 5 idle seconds after each run
#   BASELINE=/path/to/other/build ...   the default engine rows of that
#       build's engine host too, run in turn with this one's under the same
#       load (a before/after comparison in one run)
#   BASELINE=... AB_PAIRS=8 ...   only the before/after comparison, with 4
#       streams and with 1: 8 pairs of runs of the default setting, the two
#       engine hosts in turn (ABBA order, so a drift of the machine weighs on
#       both alike), each run's CPU per GB kept; prints the medians of both
#       and the median of the pairs' after/before ratios (AB_STREAMS="1":
#       the 1-stream comparison only)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# The Debian archive's address as this machine's APT sources name it (the
# first source whose path is /debian).
debian_archive() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^URIs:[[:space:]]*//p' \
      -e 's/^deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]*\).*/\2/p' |
    tr ' ' '\n' | grep -E '^[a-z]+://[^ ]*/debian/?$' | head -n 1
}

# Unpacks Debian 13's wireguard-go into DIR (DIR/usr/bin/wireguard-go).
fetch_trixie_wireguard_go() { # DIR
  dest=$1
  archive=$(debian_archive)
  [ -n "$archive" ] || { echo "throughput.sh: no Debian archive in the APT sources" >&2; return 1; }
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$archive" \
    >"$apt_dir/sources.list"
  # Lists, cache and sources of its own: the system's APT state is read, never changed.
  set -- -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts" \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Get::List-Cleanup=0" \
    -o "APT::Sandbox::User=root"
  if apt-get "$@" -qq update && (cd "$apt_dir" && apt-get "$@" -qq download wireguard-go); then
    rm -rf "$dest.tmp"
    mkdir -p "$dest.tmp"
    dpkg-deb -x "$apt_dir"/wireguard-go_*.deb "$dest.tmp"
    dpkg-deb -f "$apt_dir"/wireguard-go_*.deb Version >"$dest.tmp/version"
    rm -rf "$dest" && mv "$dest.tmp" "$dest"
    rc=0
  else
    rc=1
  fi
  rm -rf "$apt_dir"
  return $rc
}

if [ "${QORV_NS:-}" != 1 ]; then
  build=$(cd "${1:-$root/build/default}" && pwd)
  cmake --build "$build" --target qorv-ns qorv-tunnel-server >/dev/null
  for tool in iperf3 jq wg wireguard-go; do
    command -v "$tool" >/dev/null || { echo "throughput.sh: $tool is missing" >&2; exit 1; }
  done
  if [ -n "${BASELINE:-}" ]; then
    BASELINE=$(cd "$BASELINE" && pwd)
    [ -x "$BASELINE/testing/qorv-tunnel-server" ] || { echo "throughput.sh: no tunnel server in $BASELINE" >&2; exit 1; }
    export BASELINE
  fi
  if [ -z "${ENGINE_ONLY:-}" ] && [ ! -x "$build/bench/wireguard-go-trixie/usr/bin/wireguard-go" ]; then
    fetch_trixie_wireguard_go "$build/bench/wireguard-go-trixie" ||
      { echo "throughput.sh: could not fetch Debian 13's wireguard-go" >&2; exit 1; }
  fi
  exec "$build/testing/qorv-ns" /bin/sh "$0" "$build"
fi

# ---- inside the throwaway namespace ------------------------------------------
build=$1
host="$build/testing/qorv-tunnel-server"
engine_host=$host
wg12=$(command -v wireguard-go)
wg13="$build/bench/wireguard-go-trixie/usr/bin/wireguard-go"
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

# CPU seconds a process has used so far (all its threads).
cpu_of() { # PID
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Context switches of a process's threads so far (each time a thread slept or
# was put aside): the cost of its threads handing work to each other.
switches_of() { # PID
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { printf "%d", n }'
}

# engine_run ENV... with the offload switches given as NAME=VALUE words; the
# measurement is $probe (measure: TCP, measure_udp: UDP loss), the engine host
# $host.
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
    # Profiles of both engines while the transfer runs (sender a, receiver b;
    # the baseline's apart), from its second second: perf follows only the threads that exist when it
    # attaches, and an engine starts some of its data-path threads with the
    # first traffic.
    span=$((secs > 2 ? secs - 2 : 1))
    tag=""
    [ "$host" = "$engine_host" ] || tag=baseline-
    (sleep 1; perf record -q -g -o "$PERF_DIR/${tag}sender.data" -p "$pa" -- sleep "$span") >/dev/null 2>&1 &
    perf_a=$!
    (sleep 1; perf record -q -g -o "$PERF_DIR/${tag}receiver.data" -p "$pb" -- sleep "$span") >/dev/null 2>&1 &
    perf_b=$!
    busy_during "$probe" 10.77.0.2
    wait "$perf_a" "$perf_b" 2>/dev/null || true
  else
    busy_during "$probe" 10.77.0.2
  fi
  # CPU seconds each engine used (all threads), to tell a CPU-bound engine
  # from one that waits; an idle engine uses none, so they are the transfer's.
  if [ -n "${THREADS:-}" ]; then
    tck=$(getconf CLK_TCK)
    for t in /proc/$pa/task/* /proc/$pb/task/*; do
      awk -v t="$tck" -v f="$t" '{ printf "%s %s %.1f ", f, $2, ($14 + $15) / t }' "$t/stat" >&2; awk '{ printf "run %.1fs runqueue-wait %.1fs ", $1/1e9, $2/1e9 }' "$t/schedstat" >&2
      awk '/^voluntary_ctxt_switches/ { v = $2 } /^nonvoluntary_ctxt_switches/ { n = $2 } END { printf "switches %d/%d\n", v, n }' "$t/status" >&2
    done
  fi
  cpu_of "$pa" >"$work/cpu_a"
  cpu_of "$pb" >"$work/cpu_b"
  switches_of "$pa" >"$work/switches_a"
  switches_of "$pb" >"$work/switches_b"
  if [ -n "${IDLE:-}" ]; then
    # The engines after the transfer, with nothing to carry: their threads
    # should sleep, not poll.
    tck=$(getconf CLK_TCK)
    ia=$(awk '{ print $14 + $15 }' "/proc/$pa/stat"); ib=$(awk '{ print $14 + $15 }' "/proc/$pb/stat")
    sleep "$IDLE"
    awk -v t="$tck" -v s="$IDLE" -v a0="$ia" -v b0="$ib" -v a1="$(awk '{ print $14 + $15 }' "/proc/$pa/stat")" \
      -v b1="$(awk '{ print $14 + $15 }' "/proc/$pb/stat")" \
      'BEGIN { printf "idle %s s after the run: CPU s sender %.2f, receiver %.2f\n", s, (a1 - a0) / t, (b1 - b0) / t }' >&2
  fi
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
}

# wireguard-go BINARY on both sides, set up as the engines are (TCP only).
wireguard_go_run() { # BINARY
  mkdir -p /run/wireguard
  mountpoint -q /run/wireguard || mount -t tmpfs tmpfs /run/wireguard
  rm -f /run/wireguard/wga.sock /run/wireguard/wgb.sock
  ip netns exec qa env WG_PROCESS_FOREGROUND=1 "$1" wga >"$work/wga.log" 2>&1 &
  pa=$!
  ip netns exec qb env WG_PROCESS_FOREGROUND=1 "$1" wgb >"$work/wgb.log" 2>&1 &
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
  busy_during measure 10.77.0.2
  cpu_of "$pa" >"$work/cpu_a"
  cpu_of "$pb" >"$work/cpu_b"
  switches_of "$pa" >"$work/switches_a"
  switches_of "$pb" >"$work/switches_b"
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
}

# Runs COMMAND and leaves in $work/busy the share of the whole machine's CPU
# time (every CPU, every process) that was busy meanwhile, in per cent: a
# run that used the machine up shows near 100, one held by waits far less.
busy_during() { # COMMAND ARGS...
  rm -f "$work/busy"
  s0=$(head -n 1 /proc/stat)
  "$@"
  s1=$(head -n 1 /proc/stat)
  # user nice system idle iowait irq softirq steal (guest time is in user)
  printf '%s\n%s\n' "$s0" "$s1" | awk 'NR == 1 { for (i = 2; i <= 9; i++) a[i] = $i }
    NR == 2 { for (i = 2; i <= 9; i++) { d = $i - a[i]; t += d; if (i == 5 || i == 6) idle += d }
              if (t > 0) printf "%.0f\n", 100 * (t - idle) / t }' >"$work/busy"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median Gbit/s of RUNS runs of a measurement; the runs' own figures stay
# in $work/runs for the row, the CPU figures are the last run's.
runs() { # COMMAND ARGS...
  all=""
  n=0
  while [ "$n" -lt "${RUNS:-1}" ]; do
    all="$all $("$@")"
    n=$((n + 1))
  done
  echo "$all" >"$work/runs"
  echo "$all" | median
}

ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0) printf "%.2f", x / y; else printf "n/a" }'; }

# The last run's CPU seconds, in all and per GB carried (the bytes iperf3
# sent, its first second included, as the CPU seconds include it).
cpu_text() {
  awk -v a="$(cat "$work/cpu_a")" -v b="$(cat "$work/cpu_b")" -v n="$(cat "$work/bytes" 2>/dev/null || echo 0)" \
    -v sa="$(cat "$work/switches_a" 2>/dev/null || echo 0)" -v sb="$(cat "$work/switches_b" 2>/dev/null || echo 0)" \
    -v busy="$(cat "$work/busy" 2>/dev/null)" \
    'BEGIN { printf "CPU s: sender %s, receiver %s; per GB ", a, b
             if (n > 0) printf "%.2f / %.2f, context switches per GB %.0fk / %.0fk", a / (n / 1e9), b / (n / 1e9),
               sa / (n / 1e9) / 1000, sb / (n / 1e9) / 1000
             else printf "n/a"
             if (busy != "") printf "; machine %s %% busy", busy }'
}

row() { # LABEL GBITS [WG12 WG13 VETH [cpu]]: engine rows add the ratios, "cpu" the CPU seconds
  printf '%-46s %6s Gbit/s' "$1" "$2"
  if [ -n "${3:-}" ]; then
    printf '   x%s of wireguard-go 12, x%s of 13, x%s of veth' "$(ratio "$2" "$3")" "$(ratio "$2" "$4")" \
      "$(ratio "$2" "$5")"
  fi
  [ -z "${6:-}" ] || printf '   (%s)' "$(cpu_text)"
  [ "${RUNS:-1}" -le 1 ] || printf '   [median of%s]' "$(cat "$work/runs")"
  printf '\n'
}

# One run of the default setting on engine host HOST: "Gbit/s sender-CPU-s-per-GB
# receiver-CPU-s-per-GB".
ab_run() { # HOST
  host=$1
  g=$(engine_run QV_TUN_GSO=1 QV_GSO=1)
  host=$engine_host
  awk -v g="$g" -v a="$(cat "$work/cpu_a")" -v b="$(cat "$work/cpu_b")" -v n="$(cat "$work/bytes" 2>/dev/null || echo 0)" \
    'BEGIN { if (n > 0) printf "%s %.4f %.4f\n", g, a / (n / 1e9), b / (n / 1e9); else printf "%s 0 0\n", g }'
}
# The median of column C of FILE, three decimals.
median_of() { # FILE C
  awk -v c="$2" '{ print $c }' "$1" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ab_rows() { # LABEL
  : >"$work/ab_after"
  : >"$work/ab_before"
  i=0
  while [ "$i" -lt "$AB_PAIRS" ]; do
    if [ $((i % 4)) = 0 ] || [ $((i % 4)) = 3 ]; then
      ab_run "$engine_host" >>"$work/ab_after"
      ab_run "$BASELINE/testing/qorv-tunnel-server" >>"$work/ab_before"
    else
      ab_run "$BASELINE/testing/qorv-tunnel-server" >>"$work/ab_before"
      ab_run "$engine_host" >>"$work/ab_after"
    fi
    i=$((i + 1))
  done
  paste "$work/ab_after" "$work/ab_before" |
    awk '{ printf "%.4f %.4f\n", ($5 > 0 ? $2 / $5 : 0), ($6 > 0 ? $3 / $6 : 0) }' >"$work/ab_ratio"
  for side in after before; do
    printf '%-46s %6s Gbit/s   CPU s per GB %s / %s (sender / receiver; medians of %s runs)\n' "$side: $1" \
      "$(median_of "$work/ab_$side" 1)" "$(median_of "$work/ab_$side" 2)" "$(median_of "$work/ab_$side" 3)" "$AB_PAIRS"
    printf '  runs:'; awk '{ printf "  %s %s/%s", $1, $2, $3 }' "$work/ab_$side"; printf '\n'
  done
  printf '%-46s CPU per GB after / before: sender x%s, receiver x%s (medians of %s paired ratios)\n' "$1" \
    "$(median_of "$work/ab_ratio" 1)" "$(median_of "$work/ab_ratio" 2)" "$AB_PAIRS"
}

echo "iperf3 TCP, ${secs} s per run, $(nproc) CPUs, engine workers: $workers, streams: $streams (4 where marked)"
if [ -n "${AB_PAIRS:-}" ]; then
  [ -n "${BASELINE:-}" ] || { echo "throughput.sh: AB_PAIRS needs BASELINE" >&2; exit 1; }
  for streams in ${AB_STREAMS:-4 1}; do ab_rows "default offloads, $streams stream(s)"; done
  exit 0
fi
saved_streams=$streams
streams=1; raw1=$(runs measure 10.9.0.2)
row "veth (no tunnel), 1 stream" "$raw1"
streams=4; raw4=$(runs measure 10.9.0.2)
row "veth (no tunnel), 4 streams" "$raw4"
if [ -n "${ENGINE_ONLY:-}" ]; then wg12_1=0; wg12_4=0; wg13_1=0; wg13_4=0; else
  v12=$(dpkg-query -W -f '${Version}' wireguard-go 2>/dev/null || echo "?")
  v13=$(cat "$build/bench/wireguard-go-trixie/version" 2>/dev/null || echo "?")
  streams=1; wg12_1=$(runs wireguard_go_run "$wg12")
  row "wireguard-go 12 ($v12), 1 stream" "$wg12_1" "" "" "" cpu
  streams=4; wg12_4=$(runs wireguard_go_run "$wg12")
  row "wireguard-go 12, 4 streams" "$wg12_4" "" "" "" cpu
  streams=1; wg13_1=$(runs wireguard_go_run "$wg13")
  row "wireguard-go 13 ($v13), 1 stream" "$wg13_1" "" "" "" cpu
  streams=4; wg13_4=$(runs wireguard_go_run "$wg13")
  row "wireguard-go 13, 4 streams" "$wg13_4" "" "" "" cpu
fi
# The default engine, and the baseline's right after it when there is one.
default_rows() { # LABEL WG12 WG13 VETH
  e=$(runs engine_run QV_TUN_GSO=1 QV_GSO=1)
  row "engine: $1" "$e" "$2" "$3" "$4" cpu
  if [ -n "${BASELINE:-}" ]; then
    host="$BASELINE/testing/qorv-tunnel-server"
    b=$(runs engine_run QV_TUN_GSO=1 QV_GSO=1)
    row "baseline engine: $1" "$b" "$2" "$3" "$4" cpu
    host=$engine_host
  fi
}
streams=4
default_rows "default offloads, 4 streams" "$wg12_4" "$wg13_4" "$raw4"
streams=$saved_streams
if [ "$streams" = 4 ]; then wg12=$wg12_4; wg13=$wg13_4; raw=$raw4; else wg12=$wg12_1; wg13=$wg13_1; raw=$raw1; fi
if [ -n "${BASELINE:-}" ] && [ "$streams" != 4 ]; then default_rows "default offloads, $streams stream(s)" "$wg12" "$wg13" "$raw"; fi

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
  e=$(runs engine_run $vars)
  row "engine: $label" "$e" "$wg12" "$wg13" "$raw" cpu
  [ -z "${ENGINE_ONLY:-}" ] || exit 0
done

# Every extension on, with the first (default) offload setting, beside
# plain: EXT_PAIRS alternating runs of each (3 by default) and the ratio of
# their medians, since one pair of runs differs by more than the 5% it is
# meant to show. The CPU figures are the last extension run's.
ext_on() {
  dev_a="obfuscation=required
padding=16-64
pq_psk=require"
  dev_b="obfuscation=required
padding=16-64
pq_psk=respond"
  peer_extra="header_mask=on
obfuscation_trailer=v2"
}
ext_off() { dev_a=""; dev_b=""; peer_extra=""; }
plains=""
exts=""
i=0
while [ "$i" -lt "${EXT_PAIRS:-3}" ]; do
  plains="$plains $(engine_run QV_TUN_GSO=1 QV_GSO=1)"
  ext_on
  exts="$exts $(engine_run QV_TUN_GSO=1 QV_GSO=1)"
  ext_off
  i=$((i + 1))
done
p=$(echo "$plains" | median)
e=$(echo "$exts" | median)
printf '%-46s %6s Gbit/s   x%s of plain (median of%s against median of%s), x%s of wireguard-go 12, x%s of 13   (%s)\n' \
  "engine: every extension on" "$e" "$(ratio "$e" "$p")" "$exts" "$plains" "$(ratio "$e" "$wg12")" "$(ratio "$e" "$wg13")" \
  "$(cpu_text)"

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
echo "targets: 4 streams >= 0.35x veth, 1 stream >= 0.3x veth, engine >= 2x wireguard-go 13 in both," \
  "CPU per GB <= 2.5 sender / 2.3 receiver, every extension on within 5% of plain"
