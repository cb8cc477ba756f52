#!/usr/bin/env node
// The tests' control-plane backend and its neighbours, on Node's built-in
// modules only. One program, its roles chosen by the configuration file
// given as the only argument (JSON):
//
//   backend  HTTPS API server. Every request outside `unsigned_paths` must
//            carry X-QV-Nonce, X-QV-Min, X-QV-Sig and X-QV-Device; the
//            signature (Ed25519 over the SHA-256 of method, path, body, nonce
//            and minute joined by line feeds) is checked with the public key
//            registered for that device, the minute must be within
//            `minute_skew` of the server's clock and a nonce is accepted
//            once. Anything else is refused with 401 and an error body.
//            Serves the catalogue and its detached signature (made here with
//            the test key `catalog_seed_hex`) at /v1/catalog and
//            /v1/catalog.sig (the bare base64 signature), and at
//            /v3/catalog.json and /v3/catalog.json.sig (the signature as
//            {"sig": base64}), or answers those two with the status
//            `catalog_status` when it is set (503: the catalogue host is
//            overloaded), `catalog_delay_ms` late when set; every module
//            in routes/ is then asked in turn (its `handle(req, res, body,
//            ctx)` returns true when it answered); every other path answers a small JSON echo. The
//            session channel's WebSocket echoes messages (websocket.js).
//   relay    HTTPS CONNECT relay: opens a tunnel to the address `targets`
//            maps the CONNECT authority to, or misbehaves as the listener's
//            mode says ("ok", "407", "long_head", "close"; "http10" opens
//            the tunnel with an HTTP/1.0 status line).
//   mirror   HTTPS server of the files in `mirror_dir`.
//   edge     HTTPS access edge: a WebSocket on `edge_path` whose binary
//            messages carry a TCP connection to `relay` (websocket.js).
//   carrier  HTTPS carrier server: a WebSocket on `carrier_path` whose
//            binary messages are UDP datagrams to and from `udp_target`
//            (websocket.js).
//   dns      UDP nameserver: answers A and AAAA queries from `records`
//            (name -> list of addresses), NXDOMAIN for other names; the
//            listener's mode scripts it ("ok", "refused": REFUSED to every
//            query, "wrong_id": another id, "tc": the TC bit set, "silent":
//            no answer). The backend answers DNS-over-HTTPS GETs of
//            /dns-query from the same `records` (routes/doh.js).
//
// Common keys: `listen` (list of [address, port, relay mode]), `key_pem`/`cert_pem`
// (paths), `log` (a file that gets one JSON line per request: method, path,
// verdict, device, remote address), `ready` (a file written once every
// listener is up).
'use strict';

const crypto = require('crypto');
const dgram = require('dgram');
const fs = require('fs');
const https = require('https');
const net = require('net');
const path = require('path');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tls = config.key_pem ? { key: fs.readFileSync(config.key_pem), cert: fs.readFileSync(config.cert_pem) } : {};
const seenNonces = new Set();

function log(entry) {
  if (config.log) fs.appendFileSync(config.log, JSON.stringify(entry) + '\n');
}

function publicKeyOfRaw(raw) {
  const spkiPrefix = Buffer.from('302a300506032b6570032100', 'hex');
  return crypto.createPublicKey({ key: Buffer.concat([spkiPrefix, raw]), format: 'der', type: 'spki' });
}

function privateKeyOfSeed(seed) {
  const pkcs8Prefix = Buffer.from('302e020100300506032b657004220420', 'hex');
  return crypto.createPrivateKey({ key: Buffer.concat([pkcs8Prefix, seed]), format: 'der', type: 'pkcs8' });
}

// The device ids (hex SHA-256 of the raw public key) of the registered keys.
const devices = new Map();
for (const hex of config.device_keys || []) {
  const raw = Buffer.from(hex, 'hex');
  devices.set(crypto.createHash('sha256').update(raw).digest('hex'), publicKeyOfRaw(raw));
}

// Why a request's signature is refused, or null when it is good.
function refusal(req, body) {
  const nonce = req.headers['x-qv-nonce'];
  const minute = req.headers['x-qv-min'];
  const sig = req.headers['x-qv-sig'];
  const device = req.headers['x-qv-device'];
  if (!nonce || !minute || !sig || !device) return 'unsigned';
  if (!/^[0-9a-f]{32}$/.test(nonce) || !/^[0-9]+$/.test(minute) || !/^[0-9a-f]{128}$/.test(sig)) return 'malformed';
  const key = devices.get(device);
  if (!key) return 'unknown device';
  const now = Math.floor(Date.now() / 60000);
  if (Math.abs(Number(minute) - now) > (config.minute_skew ?? 2)) return 'stale';
  const payload = [req.method, req.url, body.toString('utf8'), nonce, minute].join('\n');
  const digest = crypto.createHash('sha256').update(payload).digest();
  if (!crypto.verify(null, digest, key, Buffer.from(sig, 'hex'))) return 'bad signature';
  if (seenNonces.has(nonce)) return 'replayed';
  seenNonces.add(nonce);
  return null;
}

// Request handlers of further parts of the API, one module per area.
const routesDir = path.join(__dirname, 'routes');
const routes = fs.existsSync(routesDir)
  ? fs.readdirSync(routesDir).filter((f) => f.endsWith('.js')).sort().map((f) => require(path.join(routesDir, f)))
  : [];

function catalogue() {
  const text = fs.readFileSync(config.catalog_file);
  const signature = crypto.sign(null, text, privateKeyOfSeed(Buffer.from(config.catalog_seed_hex, 'hex')));
  return { text, signature };
}

function reply(res, status, object) {
  const body = Buffer.from(JSON.stringify(object));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
}

function serveCatalogue(req, res) {
  if (req.url === '/v1/catalog' || req.url === '/v1/catalog.sig') {
    const { text, signature } = catalogue();
    const out = req.url === '/v1/catalog' ? text : Buffer.from(signature.toString('base64'));
    res.writeHead(200, { 'content-length': out.length });
    return res.end(out);
  }
  if (req.url === '/v3/catalog.json' || req.url === '/v3/catalog.json.sig') {
    if (config.catalog_status) return reply(res, config.catalog_status, { error: 'unavailable' });
    const { text, signature } = catalogue();
    const out = req.url === '/v3/catalog.json' ? text
      : Buffer.from(JSON.stringify({ sig: signature.toString('base64') }));
    res.writeHead(200, { 'content-length': out.length });
    return res.end(out);
  }
}

function backend(req, res) {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > 1 << 20) req.destroy();
    else chunks.push(c);
  });
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const entry = { method: req.method, path: req.url, device: req.headers['x-qv-device'] || null,
                    remote: req.socket.remoteAddress, port: req.socket.remotePort,
                    local: req.socket.localAddress, host: req.headers.host || null };
    // The engine's reachability probe: unsigned, and "ok" (with the
    // country the config names) from any backend host.
    if (req.url === '/healthz') {
      log(Object.assign(entry, { verdict: 'health' }));
      const out = Buffer.from(config.health_cc ? 'ok cc=' + config.health_cc : 'ok');
      res.writeHead(200, { 'content-length': out.length });
      return res.end(out);
    }
    const exempt = (config.unsigned_paths || []).includes(req.url.split('?')[0]);
    const why = exempt ? null : refusal(req, body);
    entry.verdict = why || 'accepted';
    log(entry);
    if (why) return reply(res, 401, { error: 'cp.unauthorized', detail: why });
    if (['/v1/catalog', '/v1/catalog.sig', '/v3/catalog.json', '/v3/catalog.json.sig'].includes(req.url)) {
      if (!config.catalog_delay_ms) return serveCatalogue(req, res);
      // A slow catalogue host: the files are answered that long late, and
      // the log gets a line {path: "/catalog/answered"} as each is sent.
      return setTimeout(() => {
        log({ path: '/catalog/answered', url: req.url });
        serveCatalogue(req, res);
      }, config.catalog_delay_ms);
    }
    const ctx = { config, devices, log, reply, publicKeyOfRaw, dnsAnswer, device: entry.device };
    for (const route of routes) if (route.handle(req, res, body, ctx)) return;
    reply(res, 200, { ok: true, method: req.method, path: req.url, device: entry.device });
  });
}

function relayConnect(mode, req, client, head) {
  log({ method: 'CONNECT', path: req.url, mode, remote: client.remoteAddress });
  if (mode === '407') return client.end('HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n');
  if (mode === 'long_head') return client.end('HTTP/1.1 200 OK\r\nX-Pad: ' + 'a'.repeat(9000));
  if (mode === 'close') return client.destroy();
  const target = (config.targets || {})[req.url];
  if (!target) return client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  const upstream = net.connect(target[1], target[0], () => {
    client.write(mode === 'http10' ? 'HTTP/1.0 200 OK\r\n\r\n' : 'HTTP/1.1 200 Connection established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
}

function mirror(req, res) {
  const name = path.basename(req.url.split('?')[0]);
  const file = path.join(config.mirror_dir, name);
  log({ method: req.method, path: req.url, remote: req.socket.remoteAddress });
  if (!name || !fs.existsSync(file)) return reply(res, 404, { error: 'not found' });
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'content-length': body.length });
  res.end(body);
}

// One reply to a DNS query: its question echoed, then the matching records.
function dnsAnswer(query, mode) {
  if (query.length < 12) return null;
  let pos = 12;
  const labels = [];
  while (pos < query.length && query[pos] !== 0) {
    labels.push(query.subarray(pos + 1, pos + 1 + query[pos]).toString('ascii'));
    pos += 1 + query[pos];
  }
  const questionEnd = pos + 5;
  if (questionEnd > query.length) return null;
  const type = query.readUInt16BE(pos + 1);
  const name = labels.join('.').toLowerCase();
  log({ method: mode === 'doh' ? 'DOH' : 'DNS', path: name, type });
  const known = (config.records || {})[name];
  const family = type === 1 ? 4 : type === 28 ? 6 : 0;
  const addresses = (known || []).filter((a) => net.isIP(a) === family);
  const answers = addresses.map((a) => {
    const rdata = family === 4 ? Buffer.from(a.split('.').map(Number))
                               : Buffer.from(expand6(a), 'hex');
    const head = Buffer.alloc(12);
    head.writeUInt16BE(0xc00c, 0);
    head.writeUInt16BE(type, 2);
    head.writeUInt16BE(1, 4);
    head.writeUInt32BE(60, 6);
    head.writeUInt16BE(rdata.length, 10);
    return Buffer.concat([head, rdata]);
  });
  const header = Buffer.from(query.subarray(0, 12));
  header.writeUInt16BE(0x8180 | (mode === 'refused' ? 5 : known ? 0 : 3) | (mode === 'tc' ? 0x0200 : 0), 2);
  if (mode === 'wrong_id') header.writeUInt16BE((header.readUInt16BE(0) + 1) & 0xffff, 0);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(answers.length, 6);
  header.writeUInt32BE(0, 8);
  return Buffer.concat([header, query.subarray(12, questionEnd), ...answers]);
}

function expand6(address) {
  const [head, tail = ''] = address.split('::');
  const h = head ? head.split(':') : [];
  const t = tail ? tail.split(':') : [];
  const groups = address.includes('::') ? [...h, ...Array(8 - h.length - t.length).fill('0'), ...t] : h;
  return groups.map((g) => g.padStart(4, '0')).join('');
}

let pending = config.listen.length;
for (const [address, port, mode] of config.listen) {
  if (config.role === 'dns') {
    const socket = dgram.createSocket(net.isIPv6(address) ? 'udp6' : 'udp4');
    socket.on('message', (msg, peer) => {
      const reply = dnsAnswer(msg, mode || 'ok');
      if (reply && mode !== 'silent') socket.send(reply, peer.port, peer.address);
    });
    socket.bind(port, address, () => {
      if (--pending === 0 && config.ready) fs.writeFileSync(config.ready, 'ready\n');
    });
    continue;
  }
  let server;
  if (config.role === 'backend') {
    server = https.createServer(tls, backend);
    require('./websocket').attachSession(server, log);
  }
  else if (config.role === 'mirror') server = https.createServer(tls, mirror);
  else if (config.role === 'relay') {
    server = https.createServer(tls, (req, res) => reply(res, 405, { error: 'CONNECT only' }));
    server.on('connect', (req, client, head) => relayConnect(mode || 'ok', req, client, head));
  } else if (config.role === 'edge') {
    server = https.createServer(tls, (req, res) => reply(res, 404, { error: 'WebSocket only' }));
    require('./websocket').attach(server, config, log);
  } else if (config.role === 'carrier') {
    server = https.createServer(tls, (req, res) => reply(res, 404, { error: 'WebSocket only' }));
    require('./websocket').attachCarrier(server, config, log);
  } else throw new Error('unknown role ' + config.role);
  // How long an idle kept connection stays open (Node's default: 5 s).
  if (config.keep_alive_ms) server.keepAliveTimeout = config.keep_alive_ms;
  server.listen(port, address, () => {
    if (--pending === 0 && config.ready) fs.writeFileSync(config.ready, 'ready\n');
  });
}
