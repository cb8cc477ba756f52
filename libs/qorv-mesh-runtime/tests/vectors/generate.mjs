// Writes ../data/sealed_vectors.json: cross-check vectors for the mesh's sealed
// formats, computed with independent JavaScript implementations:
//   - libsodium-wrappers: X25519 and XChaCha20-Poly1305 (boxes),
//   - @noble/curves: X25519 (checked against libsodium), Ed25519 signatures,
//     point decoding and small-order tests,
//   - @noble/hashes: BLAKE2s-256, HMAC over BLAKE2s, SHA-512.
// Every input is derived from fixed seeds, so a rerun gives the same file.
// Run once with `npm ci && node generate.mjs`; the output is committed.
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
const here = dirname(fileURLToPath(import.meta.url));
writeFileSync(join(here, '..', 'data', 'sealed_vectors.json'), JSON.stringify(out, null, 1) + '\n');
console.log('wrote', creds.length, 'credentials,', boxVectors.length, 'boxes');
