# The connect's test network, sourced by scripts/demo and bench/connect.sh
# and used inside the throwaway namespaces of qorv-ns only: a signed
# catalogue with one live location, a tunnel server namespace with a web
# server behind it, the test backend that answers the connect, and the
# daemon.
#
# The caller sets root (the source tree), bin (the build directory) and
# server_kind: "engine" (our own engine,
# qorv-tunnel-server, started with the session's key when the backend answers)
# or "wireguard-go" (plain WireGuard, a black box configured with wg; the
# user's market then asks for a plain peer); then calls lab_workdir for the
# scratch directory `work`.

lab_server_ns=lab-server
lab_behind=10.99.0.1
lab_api=api.qorv.invalid lab_catalog=catalog.qorv.invalid lab_session=session.qorv.invalid

# The scratch directory `work` (the lab's private keys, its logs), removed
# when the script exits; QORV_LAB_KEEP=1 keeps it and says where it is.
lab_workdir() {
  work=$(mktemp -d)
  if [[ ${QORV_LAB_KEEP:-0} == 1 ]]; then
    echo "lab: the work directory $work is kept" >&2
    return
  fi
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

lab_fail() {
  echo "FAILED: $*" >&2
  [ -f "$work/daemon.log" ] && tail -n 30 "$work/daemon.log" >&2
  exit 1
}

# The catalogue-signing key (Ed25519), the voucher epoch key (RSA), the
# backend's certificate and the signed catalogue's document.
lab_keys_and_catalog() {
  node -e '
    const c = require("crypto"), fs = require("fs"), dir = process.argv[1];
    const ed = c.generateKeyPairSync("ed25519");
    const seed = ed.privateKey.export({ format: "der", type: "pkcs8" }).subarray(16);
    fs.writeFileSync(dir + "/catalog.seed", seed.toString("hex"));
    fs.writeFileSync(dir + "/catalog.spki", ed.publicKey.export({ format: "der", type: "spki" }).toString("base64"));
    const rsa = c.generateKeyPairSync("rsa", { modulusLength: 2048 });
    fs.writeFileSync(dir + "/epoch.der", rsa.privateKey.export({ format: "der", type: "pkcs8" }));
    fs.writeFileSync(dir + "/epoch.spki", rsa.publicKey.export({ format: "der", type: "spki" }).toString("base64"));
  ' "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=lab \
    -addext "subjectAltName=DNS:$lab_api,DNS:$lab_catalog,DNS:$lab_session" -addext basicConstraints=critical,CA:TRUE \
    -keyout "$work/api.key" -out "$work/api.crt" 2>/dev/null
  local now
  now=$(date +%s)
  lab_epoch="lab-e$((now / 1209600))"
  # Users in XW reach servers that speak plain WireGuard.
  cat >"$work/catalog.json" <<EOF
{"generated_at":1790000000,"expires_at":4102444800,"locations":[{"id":"demo-1","status":"live"}],
 "markets":{"XW":{"obfuscation":"off"}},
 "epochs":[{"id":"$lab_epoch","spki":"$(cat "$work/epoch.spki")","started_at":$((now - 100)),"expires_at":$((now + 86400))}]}
EOF
}

# The server namespace, the web server behind it at $lab_behind:8080, and
# the connect hook ($work/connect-hook.sh) the backend runs with the
# session's public key before it answers. The hook's last act is to write
# the time it finished to $work/answered.
lab_server() {
  ip netns add $lab_server_ns
  ip link add lab0 type veth peer name eth0 netns $lab_server_ns
  ip addr add 10.78.0.1/24 dev lab0 && ip link set lab0 up
  ip -n $lab_server_ns addr add 10.78.0.2/24 dev eth0 && ip -n $lab_server_ns link set eth0 up
  ip -n $lab_server_ns link set lo up && ip -n $lab_server_ns addr add $lab_behind/32 dev lo
  ip netns exec $lab_server_ns node -e \
    "require('http').createServer((q, r) => r.end('hello from behind the tunnel server\n')).listen(8080, '$lab_behind')" &
  (umask 077 && wg genkey >"$work/server.key")
  lab_server_public=$(wg pubkey <"$work/server.key")
  case $server_kind in
    engine)
      printf 'private_key=%s\nlisten_port=51820\nobfuscation=required\npq_psk=off\n' \
        "$(base64 -d <"$work/server.key" | od -An -tx1 | tr -d ' \n')" >"$work/server.conf"
      # A server of an earlier connect gives way to one with the new peer.
      cat >"$work/connect-hook.sh" <<EOF
set -e
if [ -s $work/engine.pid ]; then
  kill \$(cat $work/engine.pid) 2>/dev/null || true
  for i in \$(seq 200); do ip -n $lab_server_ns link show qsrv0 >/dev/null 2>&1 || break; sleep 0.01; done
fi
rm -f $work/engine.ready
pub=\$(printf %s "\$1" | base64 -d | od -An -tx1 | tr -d ' \\n')
{ cat $work/server.conf; echo "public_key=\$pub"; echo allowed_ip=10.64.0.2/32; } >$work/engine.conf
ip netns exec $lab_server_ns setsid $bin/testing/qorv-tunnel-server --tun qsrv0 --config $work/engine.conf \\
  --ready-file $work/engine.ready >$work/engine.log 2>&1 </dev/null &
echo \$! >$work/engine.pid
for i in \$(seq 500); do [ -s $work/engine.ready ] && break; sleep 0.01; done
ip -n $lab_server_ns addr add 10.64.0.1/24 dev qsrv0
ip -n $lab_server_ns link set qsrv0 up
date +%s.%N >$work/answered
EOF
      ;;
    wireguard-go)
      # wireguard-go's control sockets stay inside this mount namespace.
      mkdir -p /run/wireguard && mount -t tmpfs -o mode=0700 tmpfs /run/wireguard
      WG_PROCESS_FOREGROUND=1 ip netns exec $lab_server_ns wireguard-go wg0 >"$work/wireguard-go.log" 2>&1 &
      for i in $(seq 200); do [ -S /run/wireguard/wg0.sock ] && break; sleep 0.05; done
      [ -S /run/wireguard/wg0.sock ] || lab_fail "wireguard-go did not start: $(cat "$work/wireguard-go.log")"
      ip netns exec $lab_server_ns wg set wg0 private-key "$work/server.key" listen-port 51820
      ip -n $lab_server_ns addr add 10.64.0.1/24 dev wg0 && ip -n $lab_server_ns link set wg0 up
      cat >"$work/connect-hook.sh" <<EOF
set -e
for p in \$(ip netns exec $lab_server_ns wg show wg0 peers); do ip netns exec $lab_server_ns wg set wg0 peer "\$p" remove; done
ip netns exec $lab_server_ns wg set wg0 peer "\$1" allowed-ips 10.64.0.2/32
date +%s.%N >$work/answered
EOF
      ;;
    *) lab_fail "unknown server kind: $server_kind" ;;
  esac
}

# The test backend on 127.0.0.1:443, reached by the backend's host names.
lab_backend() {
  echo "127.0.0.1 localhost $lab_api $lab_catalog $lab_session" >/etc/hosts
  echo "nameserver 127.0.0.1" >/etc/resolv.conf
  cat >"$work/backend.json" <<EOF
{"role":"backend","listen":[["127.0.0.1",443]],"key_pem":"$work/api.key","cert_pem":"$work/api.crt",
 "log":"$work/backend.log","ready":"$work/backend.ready",
 "unsigned_paths":["/v1/device/register","/v3/catalog.json","/v3/catalog.json.sig","/v1/connect"],
 "catalog_file":"$work/catalog.json","catalog_seed_hex":"$(cat "$work/catalog.seed")","accounts":[],
 "vouchers":{"epochs":[{"id":"$lab_epoch","key_der":"$work/epoch.der"}],"ring_file":"/var/lib/qorv/vouchers.bin",
   "answer":{"hops":[{"role":"exit","endpoint":"10.78.0.2:51820","pubkey":"$lab_server_public",
                      "allowed_ips":["0.0.0.0/0"],"transport":"udp","psk_mode":"none","keepalive":25}],
             "overlay":{"v4":"10.64.0.2/32"},"dns":["100.64.0.53"]},
   "on_connect":["sh","$work/connect-hook.sh"]}}
EOF
  node "$root/testing/backend/server.js" "$work/backend.json" >"$work/backend.out" 2>&1 &
  for i in $(seq 200); do [ -f "$work/backend.ready" ] && break; sleep 0.05; done
  [ -f "$work/backend.ready" ] || lab_fail "the test backend did not start: $(cat "$work/backend.out")"
}

# The daemon (the build that trusts the lab's catalogue key), its pid in
# lab_daemon_pid; with a wireguard-go server the user is in XW.
lab_daemon() {
  mkdir -p /var/lib/qorv && chmod 0700 /var/lib/qorv
  [ "$server_kind" = wireguard-go ] && printf '{"region":"XW"}' >/var/lib/qorv/settings.json && chmod 0600 /var/lib/qorv/settings.json
  QORV_LOG=${QORV_LOG:-info} QORV_TEST_CATALOG_KEYS=$(cat "$work/catalog.spki") QORV_TEST_TRUST_ANCHORS=$work/api.crt \
    "$bin/desktop/service/qorv-service-test-keys" --console >"$work/daemon.log" 2>&1 &
  lab_daemon_pid=$!
  for i in $(seq 200); do [ -S /run/qorv/qorv.sock ] && break; sleep 0.05; done
  [ -S /run/qorv/qorv.sock ] || lab_fail "the daemon did not listen"
}

# What the client namespace shows of a session. The kernel's own local
# routes are left out: IPv6 link-local addresses settle on their own time.
lab_view() {
  ip -o link show
  ip rule show
  ip route show table all | grep -v '^local '
  nft list tables
  cat /etc/resolv.conf
}
