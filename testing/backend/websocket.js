// WebSocket servers of server.js (RFC 6455 framing on Node's sockets).
//
// attach(): the `edge` role, an HTTPS server that accepts a WebSocket
// upgrade on `edge_path` and carries the bytes of binary messages to and
// from a TCP connection to `relay` ([address, port]), so that a client can
// run a relay's TLS session inside the WebSocket. Any other request, or an
// upgrade to another path, is answered 404; `edge_status` makes every
// upgrade answer with that status instead of 101. The log gets a line per
// upgrade and per client message (with its size).
//
// attachCarrier(): the `carrier` role, a carrier server: a WebSocket on
// `carrier_path` whose binary messages are UDP datagrams, each sent from a
// socket of its own connection to `udp_target` ([address, port]); every
// datagram that comes back is one binary message. The connection numbered
// `carrier_drop` (1 the first) is cut after `carrier_drop_after` messages
// (both ways),
// so that a test can see a leg die; the connection numbered
// `carrier_stall` falls silent after `carrier_stall_after` messages: it
// stays open but carries nothing either way and answers no ping, as a leg
// whose far side hangs. The log gets a line per upgrade, drop and stall.
//
// attachSession(): the backend's session channel on
// "/v1/session/<id>/ws": refused with 401 and a JSON error body without an
// X-QV-Token header, else every text or binary message is echoed back,
// except the text "close", which the server answers with a close message
// and the end of the connection. The log gets the upgrade's
// Sec-WebSocket-Key.
'use strict';

const crypto = require('crypto');
const net = require('net');

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// One unmasked server frame.
function frame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 0xff])
    : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// Whole client frames at the front of `buf`: [{opcode, payload}], rest.
function parseFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    const opcode = buf[0] & 0x0f;
    const masked = (buf[1] & 0x80) !== 0;
    let len = buf[1] & 0x7f;
    let pos = 2;
    if (len === 126) { if (buf.length < 4) break; len = buf.readUInt16BE(2); pos = 4; }
    else if (len === 127) { if (buf.length < 10) break; len = Number(buf.readBigUInt64BE(2)); pos = 10; }
    if (!masked) return { frames, rest: buf, error: 'unmasked client frame' };
    if (buf.length < pos + 4 + len) break;
    const mask = buf.subarray(pos, pos + 4);
    const payload = Buffer.from(buf.subarray(pos + 4, pos + 4 + len));
    for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
    frames.push({ opcode, payload });
    buf = buf.subarray(pos + 4 + len);
  }
  return { frames, rest: buf };
}

function attach(server, config, log) {
  server.on('upgrade', (req, socket) => {
    log({ method: 'UPGRADE', path: req.url, remote: socket.remoteAddress });
    if (req.url !== config.edge_path) return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    if (config.edge_status) {
      return socket.end(`HTTP/1.1 ${config.edge_status} No\r\nContent-Length: 0\r\n\r\n`);
    }
    accept(req, socket);
    const upstream = net.connect(config.relay[1], config.relay[0]);
    upstream.on('data', (d) => socket.write(frame(2, d)));
    upstream.on('close', () => socket.end(frame(8, Buffer.alloc(0))));
    upstream.on('error', () => socket.destroy());
    let pending = Buffer.alloc(0);
    socket.on('data', (d) => {
      const { frames, rest, error } = parseFrames(Buffer.concat([pending, d]));
      pending = rest;
      if (error) { log({ method: 'EDGE', path: error }); return socket.destroy(); }
      for (const f of frames) {
        if (f.opcode === 1 || f.opcode === 2 || f.opcode === 0) {
          log({ method: 'MESSAGE', size: f.payload.length });
          upstream.write(f.payload);
        }
        else if (f.opcode === 9) socket.write(frame(10, f.payload));
        else if (f.opcode === 8) { upstream.end(); socket.end(frame(8, Buffer.alloc(0))); }
      }
    });
    socket.on('error', () => upstream.destroy());
    socket.on('close', () => upstream.destroy());
  });
}

function accept(req, socket) {
  const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + WS_GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
}

function attachCarrier(server, config, log) {
  const dgram = require('dgram');
  let connections = 0;
  server.on('upgrade', (req, socket) => {
    const number = ++connections;
    log({ method: 'UPGRADE', path: req.url, remote: socket.remoteAddress, connection: number });
    if (req.url !== config.carrier_path) return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    accept(req, socket);
    socket.setNoDelay(true);
    const udp = dgram.createSocket(config.udp_target[0].includes(':') ? 'udp6' : 'udp4');
    // Messages both ways count, so that the cut comes after as much of a
    // transfer whichever way it runs; true once the leg carries no more.
    let silent = false;
    let messages = 0;
    const counted = () => {
      ++messages;
      if (number === config.carrier_drop && messages >= config.carrier_drop_after) {
        log({ method: 'DROP', connection: number });
        socket.destroy();
        return true;
      }
      if (number === config.carrier_stall && messages >= config.carrier_stall_after) {
        log({ method: 'STALL', connection: number });
        silent = true;
        return true;
      }
      return false;
    };
    udp.on('message', (d) => { if (!silent && !socket.destroyed) { socket.write(frame(2, d)); counted(); } });
    udp.on('error', () => socket.destroy());
    let pending = Buffer.alloc(0);
    socket.on('data', (d) => {
      if (silent) return;
      const { frames, rest, error } = parseFrames(Buffer.concat([pending, d]));
      pending = rest;
      if (error) return socket.destroy();
      for (const f of frames) {
        if (f.opcode === 2) {
          udp.send(f.payload, config.udp_target[1], config.udp_target[0]);
          if (counted()) return;
        }
        else if (f.opcode === 9) socket.write(frame(10, f.payload));
        else if (f.opcode === 8) socket.end(frame(8, Buffer.alloc(0)));
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => { try { udp.close(); } catch (e) {} });
  });
}

function attachSession(server, log) {
  server.on('upgrade', (req, socket) => {
    log({ method: 'UPGRADE', path: req.url, key: req.headers['sec-websocket-key'] || null });
    if (!/^\/v1\/session\/[^/]+\/ws$/.test(req.url)) {
      return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    }
    if (!req.headers['x-qv-token']) {
      const body = JSON.stringify({ error: 'cp.unauthorized' });
      return socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n' +
                        `Content-Length: ${body.length}\r\n\r\n${body}`);
    }
    accept(req, socket);
    let pending = Buffer.alloc(0);
    socket.on('data', (d) => {
      const { frames, rest, error } = parseFrames(Buffer.concat([pending, d]));
      pending = rest;
      if (error) return socket.destroy();
      for (const f of frames) {
        if (f.opcode === 1 && f.payload.toString() === 'close') return socket.end(frame(8, Buffer.alloc(0)));
        if (f.opcode === 1 || f.opcode === 2) socket.write(frame(f.opcode, f.payload));
        else if (f.opcode === 9) socket.write(frame(10, f.payload));
        else if (f.opcode === 8) socket.end(frame(8, Buffer.alloc(0)));
      }
    });
    socket.on('error', () => {});
  });
}

module.exports = { attach, attachCarrier, attachSession };
