#!/usr/bin/env bash
# Connect request to first packet through the tunnel, in the connect's test
# network (testing/connect-lab.sh) inside throwaway namespaces; the host's
# own network is never touched. As root:
#   bench/connect.sh [BUILD_DIR] [ROUNDS] [wireguard-go|engine]
# Each round runs `qorvctl connect`, opens TCP connections to the web server
# behind the tunnel server until one is answered, and disconnects. It
# prints, per round and as medians, in milliseconds: request to the
# control plane's answer (the backend's connect hook finished, which with
# our own engine includes starting that server), the answer to the first
# packet answered through the tunnel, and the whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  [[ $(id -u) == 0 ]] || { echo "bench/connect.sh: run as root (it makes namespaces)" >&2; exit 1; }
  build=${1:-$root/build/default}
  cmake --build "$build" --target qorv-service-test-keys qorvctl qorv-tunnel-server qorv-ns >/dev/null
  exec "$build/testing/qorv-ns" "$root/bench/connect.sh" --inside "$build" "${2:-20}" "${3:-wireguard-go}"
fi

bin=$2 rounds=$3 server_kind=$4
export QORV_LOG=warn
. "$root/testing/connect-lab.sh"
lab_workdir
lab_keys_and_catalog
lab_server
lab_backend
lab_daemon

# One round, timed in node: the connect, then TCP connections to the host
# behind the server (each given 200 ms) until one is answered.
node - "$bin/desktop/ctl/qorvctl" "$lab_behind" "$work/answered" "$rounds" <<'EOF'
const { execFileSync } = require('child_process');
const net = require('net'), fs = require('fs');
const [ctl, behind, answeredFile, roundsText] = process.argv.slice(2);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const reach = () => new Promise((resolve) => {
  const s = net.connect({ host: behind, port: 8080 });
  const t = setTimeout(() => { s.destroy(); resolve(false); }, 200);
  s.on('connect', () => { clearTimeout(t); s.destroy(); resolve(true); });
  s.on('error', () => { clearTimeout(t); setTimeout(() => resolve(false), 10); });
});
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
(async () => {
  const toAnswer = [], toPacket = [], whole = [];
  for (let i = 0; i < Number(roundsText); i++) {
    fs.rmSync(answeredFile, { force: true });
    const wallStart = Date.now(), start = now();
    execFileSync(ctl, ['connect', 'demo-1'], { stdio: 'ignore' });
    const deadline = now() + 10000;
    let reached = false;
    while (!reached && now() < deadline) reached = await reach();
    const end = now();
    if (!reached) { console.error('round ' + i + ': nothing came back through the tunnel'); process.exit(1); }
    const answered = Number(fs.readFileSync(answeredFile, 'utf8')) * 1000 - wallStart;
    toAnswer.push(answered); toPacket.push(end - start - answered); whole.push(end - start);
    console.log(`round ${i}: request->answer ${answered.toFixed(1)} ms, answer->first packet ` +
                `${(end - start - answered).toFixed(1)} ms, request->first packet ${(end - start).toFixed(1)} ms`);
    execFileSync(ctl, ['disconnect'], { stdio: 'ignore' });
  }
  console.log(`median of ${whole.length}: request->answer ${median(toAnswer).toFixed(1)} ms, ` +
              `answer->first packet ${median(toPacket).toFixed(1)} ms, ` +
              `request->first packet ${median(whole).toFixed(1)} ms`);
})();
EOF
kill -INT "$lab_daemon_pid"
wait "$lab_daemon_pid" || true
