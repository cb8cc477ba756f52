// Writes cross-check vectors computed with independent JavaScript
// implementations, from the formats' own definitions and never from our C++:
//   - libsodium-wrappers: X25519, XChaCha20-Poly1305 and the NaCl box
//     (crypto_box_beforenm, XSalsa20-Poly1305),
//   - @noble/curves: X25519 (checked against libsodium), Ed25519 signatures,
//     point decoding and small-order tests,
//   - @noble/hashes: BLAKE2s-256, HMAC over BLAKE2s, SHA-512 (HMAC-BLAKE2s
//     of the wire vectors also checked against Node's own OpenSSL).
// Files:
//   ../data/sealed_vectors.json: the mesh's sealed formats;
//   libs/quorvane-disco/tests/data/disco_vectors.json: discovery's pair key,
//     day tags, sealed datagrams and the echo probe;
//   libs/quorvane-meet/tests/data/meet_vectors.json: the meet session's
//     client hello box, key schedule and sealed records.
// Every input is derived from fixed seeds, so a rerun gives the same files.
// Run once with `npm ci && node generate.mjs`; the output is committed.
import { createHmac } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import sodium from 'libsodium-wrappers';
import { ed25519, x25519, ED25519_TORSION_SUBGROUP } from '@noble/curves/ed25519.js';
import { blake2s } from '@noble/hashes/blake2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha512 } from '@noble/hashes/sha2.js';

await sodium.ready;

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
// Deterministic "random" bytes: BLAKE2s over a name and a counter.
const seeded = (name, len) => {
  const out = [];
  for (let i = 0; out.length < len; i++) out.push(...blake2s(enc.encode(`${name}/${i}`)));
  return Uint8Array.from(out.slice(0, len));
};
const hmacB2s = (key, ...msg) => hmac(blake2s, key, cat(...msg));
const be32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n, false); return b; };
const be64 = (n) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigInt64(0, BigInt(n), false); return b; };

// ---- X25519 helpers, checked against libsodium --------------------------------
const x25519Pub = (sk) => {
  const a = x25519.getPublicKey(sk);
  const b = sodium.crypto_scalarmult_base(sk);
  if (hex(a) !== hex(b)) throw new Error('x25519 public keys disagree');
  return a;
};
const x25519Shared = (sk, pk) => {
  const a = x25519.getSharedSecret(sk, pk);
  const b = sodium.crypto_scalarmult(sk, pk);
  if (hex(a) !== hex(b)) throw new Error('x25519 shared secrets disagree');
  return a;
};

// ---- HMAC-BLAKE2s raw vectors --------------------------------------------------
const hmacVectors = [
  { key: enc.encode('qorv box v1'), msg: new Uint8Array(32) },
  { key: new Uint8Array(0), msg: enc.encode('abc') },
  { key: seeded('hmac-key-64', 64), msg: seeded('hmac-msg', 200) },
  { key: seeded('hmac-key-32', 32), msg: cat(enc.encode('key'), seeded('a', 32), seeded('b', 32)) },
].map(({ key, msg }) => ({ key: hex(key), msg: hex(msg), mac: hex(hmacB2s(key, msg)) }));

// ---- boxes -------------------------------------------------------------------------
const boxKey = (ownSk, otherPk, senderPk, recipientPk) => {
  const shared = x25519Shared(ownSk, otherPk);
  const prk = hmacB2s(enc.encode('qorv box v1'), shared);
  return { shared, key: hmacB2s(prk, enc.encode('key'), senderPk, recipientPk) };
};
const boxVectors = [];
const plaintexts = [
  ['note', new Uint8Array(0)],
  ['note', enc.encode('{"v":1,"seq":7,"issued_at":1700000000,"lan":["192.168.1.20:41234"]}')],
  ['live', enc.encode('{"v":1,"seq":9,"issued_at":1700000100,"reflexive":["198.51.100.7:41000"]}')],
  ['label', enc.encode('{"v":1,"label":"Kitchen laptop"}')],
  ['note', seeded('pt-1024', 1024)],
];
plaintexts.forEach(([purpose, pt], i) => {
  const aSk = seeded(`box-a-${i}`, 32);
  const bSk = seeded(`box-b-${i}`, 32);
  const aPk = x25519Pub(aSk);
  const bPk = x25519Pub(bSk);
  const nonce = seeded(`box-nonce-${i}`, 24);
  const { shared, key } = boxKey(aSk, bPk, aPk, bPk);
  const other = boxKey(bSk, aPk, aPk, bPk);
  if (hex(other.key) !== hex(key)) throw new Error('box keys disagree between the two sides');
  const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, enc.encode(purpose), null, nonce, key);
  const box = cat(Uint8Array.of(1), nonce, ct);
  boxVectors.push({
    sender_sk: hex(aSk), sender_pk: hex(aPk), recipient_sk: hex(bSk), recipient_pk: hex(bPk),
    purpose, nonce: hex(nonce), plaintext: hex(pt), shared: hex(shared), box_key: hex(key), box: hex(box),
  });
});

// ---- meet keys -----------------------------------------------------------------------
const meetVectors = [0, 1, 19700, 4294967295].map((day, i) => {
  const key = seeded(`meet-${i}`, 32);
  return { day, key: hex(key), out: hex(blake2s(cat(enc.encode('amxq tdgl e6'), be32(day), key))) };
});

// ---- credentials -------------------------------------------------------------------------
const Point = ed25519.Point;
const L = Point.Fn.ORDER;
const leBytes = (n) => { const b = new Uint8Array(32); for (let i = 0; i < 32; i++) { b[i] = Number(n & 0xffn); n >>= 8n; } return b; };
const leNum = (b) => b.reduceRight((n, x) => (n << 8n) | BigInt(x), 0n);
const modL = (b) => leNum(b) % L;

// The strict rule: s below L, A and R decode canonically and are not of small
// order, and [s]B - [k]A encodes to exactly the bytes of R.
const strictVerify = (sig, msg, pk) => {
  const r = sig.subarray(0, 32);
  const s = leNum(sig.subarray(32));
  if (s >= L) return false;
  let A, R;
  try { A = Point.fromBytes(pk, false); R = Point.fromBytes(r, false); } catch { return false; }
  if (A.isSmallOrder() || R.isSmallOrder()) return false;
  const k = modL(sha512(cat(r, pk, msg)));
  const check = (s === 0n ? Point.ZERO : Point.BASE.multiply(s)).subtract(A.multiplyUnsafe(k));
  return hex(check.toBytes()) === hex(r);
};
const nobleRfc8032 = (sig, msg, pk) => { try { return ed25519.verify(sig, msg, pk, { zip215: false }); } catch { return false; } };

const issuerSeed = seeded('issuer', 32);
const issuerPk = ed25519.getPublicKey(issuerSeed);
const meshId = seeded('mesh-id', 16);
const body = ({ version = 1, mesh = meshId, meshPk, notePk, second = seeded('second', 16), reserved = 0,
  ownExitMax = 3, shareOk = 1, expiry = 1800000000 }) =>
  cat(Uint8Array.of(version), mesh, meshPk, notePk, second, Uint8Array.of(reserved, ownExitMax, shareOk), be64(expiry));
const label = enc.encode('qorv mesh credential v1');
const signBody = (b, seed = issuerSeed) => cat(b, ed25519.sign(cat(label, b), seed));

const devNoteSk = seeded('dev-note', 32);
const devMeshSk = seeded('dev-mesh', 32);
const dev = { meshPk: x25519Pub(devMeshSk), notePk: x25519Pub(devNoteSk) };

const creds = [];
const addCred = (name, cred, pk = issuerPk, note = '') => {
  const b = cred.subarray(0, 108);
  const sig = cred.subarray(108, 172);
  const msg = cat(label, b);
  creds.push({
    name, note, issuer_pk: hex(pk), credential: hex(cred),
    strict_valid: cred.length === 172 && strictVerify(sig, msg, pk),
    noble_rfc8032_valid: cred.length === 172 && nobleRfc8032(sig, msg, pk),
  });
};

const good = signBody(body(dev));
addCred('valid', good);
addCred('valid_reserved_and_limits', signBody(body({ ...dev, reserved: 0xab, ownExitMax: 10, shareOk: 0, expiry: 1 })));
addCred('valid_negative_expiry', signBody(body({ ...dev, expiry: -5 })));
addCred('other_mesh', signBody(body({ ...dev, mesh: seeded('other-mesh', 16) })));
addCred('other_issuer', signBody(body(dev), seeded('not-the-issuer', 32)));
{
  const bad = good.slice(); bad[40] ^= 1; addCred('body_bit_flipped', bad);
}
{
  const bad = good.slice(); bad[170] ^= 0x10; addCred('signature_bit_flipped', bad);
}
{
  // s + L: the same group element, a non-canonical scalar.
  const bad = good.slice();
  bad.set(leBytes(leNum(good.subarray(140)) + L), 140);
  addCred('s_plus_l', bad, issuerPk, 's replaced by s + L');
}
{
  // R of small order (the identity) with s = k*a: passes the cofactored check
  // of lax verifiers, refused by the strict rule.
  const { scalar, pointBytes } = ed25519.utils.getExtendedPublicKey(issuerSeed);
  const b = body(dev);
  const r = Point.ZERO.toBytes();
  const k = modL(sha512(cat(r, pointBytes, label, b)));
  const s = (k * scalar) % L;
  addCred('small_order_r', cat(b, r, leBytes(s)), issuerPk, 'R is the identity point');
}
{
  // Issuer key of small order: identity A, identity R and s = 0 satisfy the
  // equation for every message.
  const ident = Point.ZERO.toBytes();
  addCred('small_order_issuer', cat(body(dev), ident, new Uint8Array(32)), ident, 'A and R are the identity');
  const torsion = unhex(ED25519_TORSION_SUBGROUP[1]);
  addCred('small_order_issuer_order_8', cat(body(dev), ident, new Uint8Array(32)), torsion, 'A is a point of order 8');
}
{
  // Non-canonical R: the identity written with y = p + 1 (not reduced).
  const { scalar, pointBytes } = ed25519.utils.getExtendedPublicKey(issuerSeed);
  const b = body(dev);
  const p = 2n ** 255n - 19n;
  const r = leBytes(p + 1n);
  const k = modL(sha512(cat(r, pointBytes, label, b)));
  addCred('non_canonical_r', cat(b, r, leBytes((k * scalar) % L)), issuerPk, 'R encodes y = p + 1');
}
const parseCases = [
  ['version_2', body({ ...dev, version: 2 }), false],
  ['own_exit_max_11', body({ ...dev, ownExitMax: 11 }), false],
  ['own_exit_max_10', body({ ...dev, ownExitMax: 10 }), true],
  ['share_ok_2', body({ ...dev, shareOk: 2 }), false],
  ['short_107', body(dev).subarray(0, 107), false],
].map(([name, b, ok]) => ({ name, body: hex(b), parses: ok }));

// ---- the hello proof --------------------------------------------------------------------
const proofVectors = [0, 1].map((i) => {
  const workerSk = seeded(`worker-${i}`, 32);
  const workerPk = x25519Pub(workerSk);
  const nonce = seeded(`challenge-${i}`, 32);
  const shared = x25519Shared(devNoteSk, workerPk);
  const prk = hmacB2s(enc.encode('wdjj xjzx kzhkz q6'), shared);
  return { note_sk: hex(devNoteSk), worker_pk: hex(workerPk), nonce: hex(nonce), credential: hex(good),
    proof: hex(hmacB2s(prk, nonce, good)) };
});

const out = {
  about: 'Generated by tests/vectors/generate.mjs (libsodium-wrappers, @noble/curves, @noble/hashes). Do not edit.',
  hmac_blake2s: hmacVectors,
  boxes: boxVectors,
  meet_keys: meetVectors,
  credentials: {
    issuer_pk: hex(issuerPk), mesh_id: hex(meshId), mesh_pk: hex(dev.meshPk), note_pk: hex(dev.notePk),
    note_sk: hex(devNoteSk), mesh_sk: hex(devMeshSk), expiry: 1800000000, signed: creds, parse: parseCases,
  },
  proofs: proofVectors,
};
// The day of the key seeded 'disco-tag-zero' whose counter-0 tag has zero bytes
// 1 to 3: the first such day, found once by a search over the days.
const kZeroTagDay = 4083797;

// ---- helpers for the wire vectors ------------------------------------------------------
// HMAC-BLAKE2s from @noble/hashes, checked against Node's OpenSSL.
const hmac2 = (key, ...msg) => {
  const a = hmacB2s(key, ...msg);
  const b = createHmac('blake2s256', key).update(cat(...msg)).digest();
  if (hex(a) !== hex(b)) throw new Error('HMAC-BLAKE2s implementations disagree');
  return a;
};
const be64u = (n) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(n), false); return b; };
const xchacha = (key, nonce, plain, ad) => sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, null, nonce, key);
const cmpBytes = (a, b) => { for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return a[i] - b[i]; return 0; };
const b64 = (b) => Buffer.from(b).toString('base64');
// 16 address bytes (IPv4 as ::ffff:a.b.c.d), then the port, big-endian.
const ipv6Bytes = (text) => {
  const [head, tail = null] = text.split('::');
  const groups = (s) => (s ? s.split(':').map((g) => parseInt(g, 16)) : []);
  const h = groups(head);
  const t = tail === null ? [] : groups(tail);
  const all = [...h, ...new Array(8 - h.length - t.length).fill(0), ...t];
  return Uint8Array.from(all.flatMap((g) => [g >> 8, g & 0xff]));
};
const wireAddr = (text) => {
  const m = /^\[(.*)\]:(\d+)$/.exec(text) ?? /^([\d.]+):(\d+)$/.exec(text);
  const port = Number(m[2]);
  const ip = m[1].includes(':')
    ? ipv6Bytes(m[1])
    : cat(new Uint8Array(10), Uint8Array.of(0xff, 0xff), Uint8Array.from(m[1].split('.').map(Number)));
  return cat(ip, Uint8Array.of(port >> 8, port & 0xff));
};

// ---- endpoint discovery ------------------------------------------------------------------
// The discovery key of a pair: HMAC-BLAKE2s keyed with the label over the
// X25519 result and both mesh public keys, the lower in byte order first.
const pairKey = (ownSk, ownPk, peerPk) => {
  const shared = x25519Shared(ownSk, peerPk);
  const [low, high] = cmpBytes(ownPk, peerPk) < 0 ? [ownPk, peerPk] : [peerPk, ownPk];
  return hmac2(enc.encode('bglj vrxva y5'), shared, low, high);
};
const pairVectors = [0, 1, 2].map((i) => {
  const aSk = seeded(`disco-a-${i}`, 32);
  const bSk = seeded(`disco-b-${i}`, 32);
  const aPk = x25519Pub(aSk);
  const bPk = x25519Pub(bSk);
  const key = pairKey(aSk, aPk, bPk);
  if (hex(pairKey(bSk, bPk, aPk)) !== hex(key)) throw new Error('the two sides of a pair disagree');
  return { a_sk: hex(aSk), a_pk: hex(aPk), b_sk: hex(bSk), b_pk: hex(bPk), a_is_lower: cmpBytes(aPk, bPk) < 0,
    shared: hex(x25519Shared(aSk, bPk)), key: hex(key) };
});
if (new Set(pairVectors.map((p) => p.a_is_lower)).size !== 2) throw new Error('the pairs should cover both key orders');

// Tag of day D: the first 8 bytes of HMAC-BLAKE2s(key, "tag" | D | c), c the
// smallest counter that leaves bytes 1 to 3 not all zero.
const dayTag = (key, day) => {
  for (let c = 0; c < 256; c++) {
    const t = hmac2(key, enc.encode('tag'), be32(day), Uint8Array.of(c)).subarray(0, 8);
    if (t[1] || t[2] || t[3]) return { tag: t, counter: c };
  }
  throw new Error('no counter gives a usable tag');
};
const tagKey = unhex(pairVectors[0].key);
const tagVectors = [0, 1, 19700, 20000, 4294967295].map((day) => {
  const { tag, counter } = dayTag(tagKey, day);
  return { key: hex(tagKey), day, counter, tag: hex(tag) };
});
{
  // A key and day whose counter-0 tag has zero bytes 1 to 3 (found once by
  // searching the days of this key with Node's HMAC; checked here).
  const key = seeded('disco-tag-zero', 32);
  const day = kZeroTagDay;
  const first = hmac2(key, enc.encode('tag'), be32(day), Uint8Array.of(0));
  if (first[1] || first[2] || first[3]) throw new Error('the zero-tag day no longer gives a zero tag');
  const { tag, counter } = dayTag(key, day);
  if (counter === 0) throw new Error('the zero-tag day needs a counter above 0');
  tagVectors.push({ key: hex(key), day, counter, tag: hex(tag), counter_0_bytes: hex(first.subarray(0, 8)) });
}

// Sealed datagrams: tag | nonce | XChaCha20-Poly1305(message, pair key, ad = tag).
const dgKey = unhex(pairVectors[0].key);
const dgTag = dayTag(dgKey, 20000).tag;
const txid = (i) => seeded(`disco-txid-${i}`, 12);
const messages = [
  { name: 'ping_shortest_padding', type: 'ping', txid: txid(0),
    plain: cat(Uint8Array.of(1), txid(0), seeded('disco-pad-0', 18)) },
  { name: 'ping_longest_padding', type: 'ping', txid: txid(1),
    plain: cat(Uint8Array.of(1), txid(1), seeded('disco-pad-1', 64)) },
  { name: 'pong_v4', type: 'pong', txid: txid(2), seen: '203.0.113.7:41641', extra: new Uint8Array(0) },
  { name: 'pong_v6_with_extra', type: 'pong', txid: txid(3), seen: '[2001:db8::7]:443', extra: seeded('disco-extra', 5) },
  { name: 'endpoints', type: 'endpoints', extra: new Uint8Array(0),
    endpoints: [{ kind: 1, addr: '192.168.1.20:41000' }, { kind: 3, addr: '[2001:db8::5]:41000' }] },
].map((m, i) => {
  let plain = m.plain;
  if (m.type === 'pong') plain = cat(Uint8Array.of(2), m.txid, wireAddr(m.seen), m.extra);
  if (m.type === 'endpoints') {
    plain = cat(Uint8Array.of(3, m.endpoints.length),
      ...m.endpoints.map((e) => cat(Uint8Array.of(e.kind), wireAddr(e.addr))), m.extra);
  }
  const nonce = seeded(`disco-nonce-${i}`, 24);
  const datagram = cat(dgTag, nonce, xchacha(dgKey, nonce, plain, dgTag));
  const out = { name: m.name, type: m.type, key: hex(dgKey), tag: hex(dgTag), nonce: hex(nonce),
    plaintext: hex(plain), datagram: hex(datagram) };
  if (m.txid) out.txid = hex(m.txid);
  if (m.seen) out.seen = m.seen;
  if (m.endpoints) out.endpoints = m.endpoints;
  if (m.extra) out.extra = hex(m.extra);
  return out;
});

// The echo probe: K = HMAC(HMAC("ydse rosr d9", S), "key" | ephemeral | server).
const echoServerSk = seeded('echo-server', 32);
const echoServerPk = x25519Pub(echoServerSk);
const echoEphSk = seeded('echo-ephemeral', 32);
const echoEphPk = x25519Pub(echoEphSk);
const echoShared = x25519Shared(echoEphSk, echoServerPk);
if (hex(x25519Shared(echoServerSk, echoEphPk)) !== hex(echoShared)) throw new Error('echo shared secrets disagree');
const echoKey = hmac2(hmac2(enc.encode('ydse rosr d9'), echoShared), enc.encode('key'), echoEphPk, echoServerPk);
const echoTxid = seeded('echo-txid', 12);
const echoReqNonce = seeded('echo-request-nonce', 24);
const echoReqPlain = cat(echoTxid, seeded('echo-padding', 28 + 17));
const echoObserved = '198.51.100.7:41000';
const echoRespNonce = seeded('echo-response-nonce', 24);
const echoRespPlain = cat(echoTxid, wireAddr(echoObserved), seeded('echo-tail', 4));
const echo = {
  server_sk: hex(echoServerSk), server_pk: hex(echoServerPk), ephemeral_sk: hex(echoEphSk),
  ephemeral_pk: hex(echoEphPk), shared: hex(echoShared), key: hex(echoKey), txid: hex(echoTxid),
  request: hex(cat(echoEphPk, echoReqNonce, xchacha(echoKey, echoReqNonce, echoReqPlain, enc.encode('qorv echo request')))),
  observed: echoObserved,
  response: hex(cat(echoRespNonce, xchacha(echoKey, echoRespNonce, echoRespPlain, enc.encode('qorv echo response')))),
};

const disco = {
  about: 'Generated by libs/qorv-mesh-runtime/tests/vectors/generate.mjs (libsodium-wrappers, @noble/curves, @noble/hashes, node:crypto). Do not edit.',
  pairs: pairVectors, tags: tagVectors, datagrams: messages, echo,
};

// ---- the meet session --------------------------------------------------------------------
const clamp = (sk) => { const c = sk.slice(); c[0] &= 0xf8; c[31] &= 0x3f; c[31] |= 0x40; return c; };
const meetClientSeed = seeded('meet-client', 32);
const meetClientSk = clamp(meetClientSeed);
const meetClientPk = x25519Pub(meetClientSk);
const meetServerSk = clamp(seeded('meet-server', 32));
const meetServerPk = x25519Pub(meetServerSk);
const meetBoxKey = sodium.crypto_box_beforenm(meetServerPk, meetClientSk);
if (hex(sodium.crypto_box_beforenm(meetClientPk, meetServerSk)) !== hex(meetBoxKey)) throw new Error('box keys disagree');
const ticket = seeded('meet-ticket', 134);
const acceptIds = Array.from({ length: 33 }, (_, i) => seeded(`meet-id-${i}`, 32));
const helloPlain = JSON.stringify({ version: 1, can_ack_pings: true, is_prober: false, ticket: b64(ticket),
  accept_from: acceptIds.slice(0, 32).map(b64) });
const clientNonce = seeded('meet-client-nonce', 24);
const helloSealed = sodium.crypto_box_easy_afternm(enc.encode(helloPlain), clientNonce, meetBoxKey);
const serverInfo = '{"version":1,"token_bucket_bps":1000000,"token_bucket_burst":2000000}';
const serverNonce = seeded('meet-server-nonce', 24);
const serverSealed = sodium.crypto_box_easy_afternm(enc.encode(serverInfo), serverNonce, meetBoxKey);
const frameBytes = (type, payload) => cat(Uint8Array.of(type), be32(payload.length), payload);
const meetShared = x25519Shared(meetClientSk, meetServerPk);
const meetPrk = hmac2(enc.encode('nxlo-jxpd-u4 bndnzvu'), meetShared);
const direction = (label) => hmac2(meetPrk, enc.encode(label), meetClientPk, meetServerPk, clientNonce, serverNonce);
const c2s = direction('c2s');
const s2c = direction('s2c');
// Record: length | XChaCha20-Poly1305(frame), nonce = counter (64-bit
// big-endian) then 16 zero bytes, no associated data.
const peer = seeded('meet-peer', 32);
const recordFrames = [
  ['c2s', '0', { type: 'packet_to', key: hex(peer), data: hex(seeded('meet-data-0', 48)) }],
  ['c2s', '1', { type: 'accept_from', op: 1, ids: [hex(acceptIds[32])] }],
  ['c2s', '4294967301', { type: 'packet_to', key: hex(peer), data: '' }],
  ['s2c', '0', { type: 'packet_from', key: hex(peer), data: hex(seeded('meet-data-1', 100)) }],
  ['s2c', '1', { type: 'peer_key_b', key: hex(peer) }],
  ['s2c', '18446744073709551614', { type: 'packet_from', key: hex(peer), data: hex(seeded('meet-data-2', 3)) }],
];
const encodeFrame = (f) => {
  switch (f.type) {
    case 'packet_to': return frameBytes(3, cat(unhex(f.key), unhex(f.data)));
    case 'packet_from': return frameBytes(4, cat(unhex(f.key), unhex(f.data)));
    case 'peer_key_b': return frameBytes(9, unhex(f.key));
    case 'accept_from': return frameBytes(13, cat(Uint8Array.of(f.op), ...f.ids.map(unhex)));
    default: throw new Error(f.type);
  }
};
const records = recordFrames.map(([dir, counter, f]) => {
  const frame = encodeFrame(f);
  const nonce = cat(be64u(counter), new Uint8Array(16));
  const ct = xchacha(dir === 'c2s' ? c2s : s2c, nonce, frame, null);
  return { direction: dir, counter, frame: f, frame_bytes: hex(frame), record: hex(cat(be32(ct.length), ct)) };
});
const meet = {
  about: 'Generated by libs/qorv-mesh-runtime/tests/vectors/generate.mjs (libsodium-wrappers, @noble/curves, @noble/hashes, node:crypto). Do not edit.',
  client_seed: hex(meetClientSeed), client_sk: hex(meetClientSk), client_pk: hex(meetClientPk),
  server_sk: hex(meetServerSk), server_pk: hex(meetServerPk), box_key: hex(meetBoxKey),
  ticket: hex(ticket), accept_ids: acceptIds.map(hex),
  client_hello_plain: helloPlain, client_nonce: hex(clientNonce), client_hello_sealed: hex(helloSealed),
  client_hello_frame: hex(frameBytes(2, cat(meetClientPk, clientNonce, helloSealed))),
  server_info: serverInfo, server_nonce: hex(serverNonce),
  server_hello_frame: hex(frameBytes(10, cat(serverNonce, serverSealed))),
  shared: hex(meetShared), c2s: hex(c2s), s2c: hex(s2c), records,
};

const here = dirname(fileURLToPath(import.meta.url));
writeFileSync(join(here, '..', 'data', 'sealed_vectors.json'), JSON.stringify(out, null, 1) + '\n');
writeFileSync(join(here, '..', '..', '..', 'quorvane-disco', 'tests', 'data', 'disco_vectors.json'),
  JSON.stringify(disco, null, 1) + '\n');
writeFileSync(join(here, '..', '..', '..', 'quorvane-meet', 'tests', 'data', 'meet_vectors.json'),
  JSON.stringify(meet, null, 1) + '\n');
console.log('wrote', creds.length, 'credentials,', boxVectors.length, 'boxes,', disco.datagrams.length,
  'discovery datagrams,', meet.records.length, 'meet records');
