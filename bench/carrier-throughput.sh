#!/bin/sh
# Tunnel throughput over a carrier road beside plain UDP, on one machine:
# two namespaces joined by a veth, two engines (qorv-tunnel-server), iperf3
# TCP for a fixed time
#   - with the engines' UDP going straight over the veth,
#   - with engine a's UDP going to a carrier shim (qorv-carrier-shim) that
#     carries each datagram as a WebSocket message over one TLS leg to the
#     test carrier server (testing/backend, role "carrier") in b's
#     namespace, which hands it to engine b as UDP,
# printing Gbit/s of both and their ratio, and the round-trip time of a
# ping through the idle tunnel each way (a carrier leg should add little). Everything runs inside a
# throwaway namespace made by qorv-ns; the host's own network is never
# touched.
#
#   bench/carrier-throughput.sh [BUILD_DIR]      (default: build/default)
#   SECONDS_PER_RUN=10 STREAMS=1 bench/carrier-throughput.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${QORV_NS:-}" != 1 ]; then
  build=$(cd "${1:-$root/build/default}" && pwd)
  cmake --build "$build" --target qorv-ns qorv-tunnel-server qorv-carrier-shim >/dev/null
  for tool in iperf3 jq wg node openssl; do
    command -v "$tool" >/dev/null || { echo "carrier-throughput.sh: $tool is missing" >&2; exit 1; }
  done
  exec "$build/testing/qorv-ns" /bin/sh "$0" "$build"
fi

# ---- inside the throwaway namespace ------------------------------------------
build=$1
host="$build/testing/qorv-tunnel-server"
shim="$build/bench/qorv-carrier-shim"
secs=${SECONDS_PER_RUN:-10}
streams=${STREAMS:-1}
work=$(mktemp -d)
pids=""

. "$(dirname "$0")/ns-lab.sh"

key_a=$(wg genkey); pub_a=$(printf '%s\n' "$key_a" | wg pubkey)
key_b=$(wg genkey); pub_b=$(printf '%s\n' "$key_b" | wg pubkey)

# The carrier server in qb: TLS on 10.9.0.2:8443, UDP to engine b.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=carrier.bench \
  -addext subjectAltName=DNS:carrier.bench -keyout "$work/carrier.key" -out "$work/carrier.crt" >/dev/null 2>&1
cat >"$work/carrier.json" <<EOF2
{"role": "carrier", "listen": [["10.9.0.2", 8443]], "key_pem": "$work/carrier.key", "cert_pem": "$work/carrier.crt",
 "ready": "$work/carrier.ready", "carrier_path": "/carrier", "udp_target": ["10.9.0.2", 51820]}
EOF2
ip netns exec qb node "$root/testing/backend/server.js" "$work/carrier.json" >"$work/carrier.log" 2>&1 &
pids="$pids $!"
wait_for "$work/carrier.ready"

# engine_pair A_ENDPOINT B_ENDPOINT_LINE: both engines up, tunnel 10.77.0.0/24.
engine_pair() {
  cat >"$work/a.conf" <<EOF2
private_key=$key_a
listen_port=51820
obfuscation=off
rotation_ladder=false
public_key=$pub_b
endpoint=$1
allowed_ip=10.77.0.2/32
EOF2
  cat >"$work/b.conf" <<EOF2
private_key=$key_b
listen_port=51820
obfuscation=off
rotation_ladder=false
public_key=$pub_a
$2
allowed_ip=10.77.0.1/32
EOF2
  rm -f "$work/a.ready" "$work/b.ready"
  ip netns exec qa "$host" --tun qva --config "$work/a.conf" --ready-file "$work/a.ready" >"$work/a.log" 2>&1 &
  pa=$!
  ip netns exec qb "$host" --tun qvb --config "$work/b.conf" --ready-file "$work/b.ready" >"$work/b.log" 2>&1 &
  pb=$!
  pids="$pids $pa $pb"
  wait_for "$work/a.ready"
  wait_for "$work/b.ready"
  a ip link set qva mtu 1420 up; a ip addr add 10.77.0.1/24 dev qva
  b ip link set qvb mtu 1420 up; b ip addr add 10.77.0.2/24 dev qvb
}

engine_stop() {
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" "$pb" 2>/dev/null || true
}

# Mean round trip in ms of pings a second apart, so that the tunnel is idle
# between them, after one that completes the handshake.
idle_rtt() { # ADDRESS
  a ping -c 1 -W 5 "$1" >/dev/null 2>&1 || true
  sleep 1
  a ping -c 6 -i 1 -q "$1" 2>/dev/null | awk -F/ '/^rtt/ { printf "%.1f", $5 }'
}

engine_pair 10.9.0.2:51820 endpoint=10.9.0.1:51820
udp_rtt=$(idle_rtt 10.77.0.2)
udp=$(measure 10.77.0.2)
engine_stop

# Engine b learns engine a's address from the carrier server's datagrams.
rm -f "$work/shim.out"
ip netns exec qa "$shim" wss://carrier.bench:8443/carrier 10.9.0.2:8443 40000 127.0.0.1:51820 "$work/carrier.crt" \
  >"$work/shim.out" 2>"$work/shim.log" &
pids="$pids $!"
wait_for "$work/shim.out"
engine_pair 127.0.0.1:40000 ""
ws_rtt=$(idle_rtt 10.77.0.2)
ws=$(measure 10.77.0.2)
engine_stop

printf 'plain UDP          %6s Gbit/s   idle RTT %6s ms\n' "$udp" "$udp_rtt"
printf 'carrier (TLS WS)   %6s Gbit/s   idle RTT %6s ms\n' "$ws" "$ws_rtt"
awk -v u="$udp" -v w="$ws" 'BEGIN { if (u > 0) printf "carrier / UDP      %6.2f\n", w / u }'
