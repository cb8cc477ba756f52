// Generates the cross-check vectors of the tunnel engine's crypto layer and
// handshake with independent JavaScript implementations (@noble/*). Run once
// with `npm ci && node generate.mjs`; the output is committed as
// ../data/noise_vectors.json and read by the C++ tests.
import { writeFileSync } from 'node:fs';
import { blake2s } from '@noble/hashes/blake2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha3_256 } from '@noble/hashes/sha3.js';
import { chacha20poly1305, xchacha20poly1305, hchacha } from '@noble/ciphers/chacha.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => new Uint8Array(Buffer.from(s.replace(/\s+/g, ''), 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const seq = (n, start = 0, step = 1) => Uint8Array.from({ length: n }, (_, i) => (start + i * step) & 0xff);
const le32 = (v) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v, true); return b; };
const le64 = (v) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(v), true); return b; };
const assertEq = (a, b, what) => { if (hex(a) !== hex(b)) throw new Error(`${what}: ${hex(a)} != ${hex(b)}`); };

const HASH = (...p) => blake2s(cat(...p));
const MAC = (key, ...p) => blake2s(cat(...p), { key, dkLen: 16 });
const HMAC = (key, ...p) => hmac(blake2s, key, cat(...p));
const KDF = (n, ck, input) => {
  const t0 = HMAC(ck, input);
  const out = [];
  let prev = new Uint8Array(0);
  for (let i = 1; i <= n; i++) { prev = HMAC(t0, prev, Uint8Array.of(i)); out.push(prev); }
  return out;
};
const nonce12 = (counter) => cat(new Uint8Array(4), le64(counter));
const AEAD = (key, counter, pt, ad) => chacha20poly1305(key, nonce12(counter), ad).encrypt(pt);
const hchacha20 = (key, input) => {
  const sigma = new Uint32Array(new Uint8Array(enc.encode('expand 32-byte k')).buffer);
  const k = new Uint32Array(new Uint8Array(key).buffer);
  const i = new Uint32Array(new Uint8Array(input).buffer);
  const o = new Uint32Array(8);
  hchacha(sigma, k, i, o);
  return new Uint8Array(o.buffer);
};

const v = {};

// ---- published vectors, checked against noble before they are written ----
// RFC 7693 Appendix B: BLAKE2s-256("abc").
assertEq(blake2s(enc.encode('abc')), unhex('508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982'), 'rfc7693');
// RFC 8439 section 2.8.2 AEAD.
const rfcKey = seq(32, 0x80);
const rfcNonce = unhex('070000004041424344454647');
const rfcAad = unhex('50515253c0c1c2c3c4c5c6c7');
const rfcPt = enc.encode("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
const rfcCt = chacha20poly1305(rfcKey, rfcNonce, rfcAad).encrypt(rfcPt);
assertEq(rfcCt.slice(-16), unhex('1ae10b594f09e26a7e902ecbd0600691'), 'rfc8439 tag');
v.rfc8439_aead = { key: hex(rfcKey), nonce: hex(rfcNonce), aad: hex(rfcAad), plaintext: hex(rfcPt), ciphertext: hex(rfcCt) };
// RFC 7748 sections 5.2 and 6.1.
const rfc7748 = [
  { scalar: 'a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4',
    u: 'e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c',
    out: 'c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552' },
  { scalar: '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a',
    u: 'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f',
    out: '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742' },
];
for (const t of rfc7748) assertEq(x25519.getSharedSecret(unhex(t.scalar), unhex(t.u)), unhex(t.out), 'rfc7748');
assertEq(x25519.getPublicKey(unhex(rfc7748[1].scalar)),
  unhex('8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a'), 'rfc7748 public');
v.rfc7748_x25519 = rfc7748;
// XChaCha draft (section 2.2.1): HChaCha20.
const hcKey = seq(32);
const hcIn = unhex('000000090000004a0000000031415927');
assertEq(hchacha20(hcKey, hcIn), unhex('82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc'), 'hchacha draft');

// ---- every primitive ----
const msgs = [new Uint8Array(0), enc.encode('abc'), seq(64, 7, 3), seq(1000, 1, 13)];
v.blake2s = msgs.map((m) => ({ input: hex(m), digest: hex(blake2s(m)) }));
v.keyed_blake2s = [];
for (const len of [16, 24, 32]) for (const m of msgs.slice(1)) {
  const key = seq(32, len);
  v.keyed_blake2s.push({ key: hex(key), input: hex(m), length: len, digest: hex(blake2s(m, { key, dkLen: len })) });
}
v.keyed_blake2s.push({ key: hex(seq(16, 9)), input: 'abcdef', length: 16, digest: hex(blake2s(unhex('abcdef'), { key: seq(16, 9), dkLen: 16 })) });
v.hmac_blake2s = msgs.map((m, i) => { const key = seq(i === 3 ? 100 : 32, 0x40 + i); return { key: hex(key), input: hex(m), mac: hex(HMAC(key, m)) }; });
v.kdf = [0, 32, 80].map((n) => {
  const ck = seq(32, 0x11), input = seq(n, 0x22);
  const [t1, t2, t3] = KDF(3, ck, input);
  return { ck: hex(ck), input: hex(input), t1: hex(t1), t2: hex(t2), t3: hex(t3) };
});
v.chacha20poly1305 = [[0, 0, 0], [1, 64, 12], [0xfffffffffffffffen, 1420, 0], [5, 9216, 17]].map(([ctr, n, adn]) => {
  const key = seq(32, 0xa0 + n % 7), pt = seq(n, 3, 5), ad = seq(adn, 0x33);
  return { key: hex(key), counter: ctr.toString(), plaintext: hex(pt), ad: hex(ad), ciphertext: hex(AEAD(key, ctr, pt, ad)) };
});
v.xchacha20poly1305 = [[16, 16], [0, 0], [100, 3]].map(([n, adn]) => {
  const key = seq(32, 0x55 + n), nonce = seq(24, 0x77 + n), pt = seq(n, 1), ad = seq(adn, 2);
  return { key: hex(key), nonce: hex(nonce), plaintext: hex(pt), ad: hex(ad), ciphertext: hex(xchacha20poly1305(key, nonce, ad).encrypt(pt)) };
});
v.hchacha20 = [[hcKey, hcIn], [seq(32, 0xf0, 7), seq(16, 0x21, 9)]].map(([k, i]) => ({ key: hex(k), input: hex(i), output: hex(hchacha20(k, i)) }));
v.x25519 = [1, 2, 3].map((n) => {
  const a = seq(32, n * 17, 29), b = seq(32, n * 31, 7);
  return { private_a: hex(a), public_a: hex(x25519.getPublicKey(a)), private_b: hex(b), public_b: hex(x25519.getPublicKey(b)), shared: hex(x25519.getSharedSecret(a, x25519.getPublicKey(b))) };
});
// The header mask of a message: bytes 0..16 XOR HChaCha20(key, bytes 16..32)[0..16].
{
  const pub = seq(32, 0x90, 3);
  const key = HASH(enc.encode('qorv header mask v1'), pub);
  const m = seq(48, 0x01, 11);
  const masked = m.slice();
  const ks = hchacha20(key, m.slice(16, 32));
  for (let i = 0; i < 16; i++) masked[i] ^= ks[i];
  v.header_mask = { static_public: hex(pub), key: hex(key), message: hex(m), masked: hex(masked) };
}

// ---- a handshake built from fixed keys, ephemerals and time ----
{
  const CONSTRUCTION = enc.encode('Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s');
  const IDENTIFIER = enc.encode('WireGuard v1 zx2c4 Jason@zx2c4.com');
  const ck0 = HASH(CONSTRUCTION);
  const h0 = HASH(ck0, IDENTIFIER);
  const iStatic = seq(32, 0x10, 3), rStatic = seq(32, 0x20, 5);
  const iPub = x25519.getPublicKey(iStatic), rPub = x25519.getPublicKey(rStatic);
  const iEph = seq(32, 0x30, 7), rEph = seq(32, 0x40, 11);
  const psk = seq(32, 0x50, 13);
  const iBase = 0x00abcd00, rBase = 0x00123400;
  const iIndex = iBase + 1, rIndex = rBase + 1;
  const wallSeconds = 1700000000n, wallNanos = 123456789;
  const ts = new Uint8Array(12);
  new DataView(ts.buffer).setBigUint64(0, wallSeconds + 0x4000000000000025n, false);
  new DataView(ts.buffer).setUint32(8, wallNanos, false);

  // Initiation.
  let h = HASH(h0, rPub);
  const E = x25519.getPublicKey(iEph);
  h = HASH(h, E);
  let [ck] = KDF(1, ck0, E);
  let k;
  [ck, k] = KDF(2, ck, x25519.getSharedSecret(iEph, rPub));
  const encStatic = AEAD(k, 0, iPub, h);
  h = HASH(h, encStatic);
  [ck, k] = KDF(2, ck, x25519.getSharedSecret(iStatic, rPub));
  const encTs = AEAD(k, 0, ts, h);
  h = HASH(h, encTs);
  const initNoMacs = cat(le32(1), le32(iIndex), E, encStatic, encTs);
  const mac1Init = MAC(HASH(enc.encode('mac1----'), rPub), initNoMacs);
  const initiation = cat(initNoMacs, mac1Init, new Uint8Array(16));

  // Response.
  const Er = x25519.getPublicKey(rEph);
  let hr = HASH(h, Er);
  let [ckr] = KDF(1, ck, Er);
  [ckr] = KDF(1, ckr, x25519.getSharedSecret(rEph, E));
  [ckr] = KDF(1, ckr, x25519.getSharedSecret(rEph, iPub));
  let tau;
  [ckr, tau, k] = KDF(3, ckr, psk);
  hr = HASH(hr, tau);
  const encEmpty = AEAD(k, 0, new Uint8Array(0), hr);
  const respNoMacs = cat(le32(2), le32(rIndex), le32(iIndex), Er, encEmpty);
  const mac1Resp = MAC(HASH(enc.encode('mac1----'), iPub), respNoMacs);
  const response = cat(respNoMacs, mac1Resp, new Uint8Array(16));
  const [t1, t2] = KDF(2, ckr, new Uint8Array(0));

  // Transport: the initiator's keepalive (counter 0), then an IPv4 packet (counter 1).
  const data = (key, receiver, counter, pt) => cat(le32(4), le32(receiver), le64(counter), AEAD(key, counter, pt, new Uint8Array(0)));
  const ipv4 = cat(unhex('4500001c000040004011'), unhex('0000'), unhex('0a000002'), unhex('0a000001'), unhex('1f9000350008f00d'));
  // Cookie reply to the initiation.
  const cookie = seq(16, 0xc0, 5), cookieNonce = seq(24, 0xd0, 3);
  const cookieEnc = xchacha20poly1305(HASH(enc.encode('cookie--'), rPub), cookieNonce, mac1Init).encrypt(cookie);
  const cookieReply = cat(le32(3), le32(iIndex), cookieNonce, cookieEnc);

  v.handshake = {
    initial_chaining_key: hex(ck0), initial_hash: hex(h0),
    initiator_static_private: hex(iStatic), initiator_static_public: hex(iPub),
    responder_static_private: hex(rStatic), responder_static_public: hex(rPub),
    initiator_ephemeral_private: hex(iEph), responder_ephemeral_private: hex(rEph),
    preshared_key: hex(psk), initiator_index_base: iBase, responder_index_base: rBase,
    wall_seconds: Number(wallSeconds), wall_nanos: wallNanos, timestamp: hex(ts),
    initiation: hex(initiation), response: hex(response),
    initiator_sending_key: hex(t1), initiator_receiving_key: hex(t2),
    keepalive: hex(data(t1, rIndex, 0, new Uint8Array(0))),
    data_plaintext: hex(ipv4), data_message: hex(data(t1, rIndex, 1, ipv4)),
    responder_data_message: hex(data(t2, iIndex, 0, ipv4)),
    cookie: hex(cookie), cookie_reply: hex(cookieReply),
  };
}

// ---- ML-KEM-1024 ----
{
  const sha = (b) => hex(sha3_256(b));
  v.ml_kem_1024 = [];
  for (let i = 0; i < 6; i++) {
    const seed = seq(64, i * 41 + 1, 2 * i + 1);
    const m = seq(32, i * 7 + 3, 5);
    const { publicKey, secretKey } = ml_kem1024.keygen(seed);
    const { cipherText, sharedSecret } = ml_kem1024.encapsulate(publicKey, m);
    assertEq(ml_kem1024.decapsulate(cipherText, secretKey), sharedSecret, 'ml-kem round trip');
    const flipped = cipherText.slice();
    flipped[(i * 271) % flipped.length] ^= 1 << (i % 8);
    const rejected = ml_kem1024.decapsulate(flipped, secretKey);
    const entry = {
      seed: hex(seed), message: hex(m),
      encapsulation_key_sha3: sha(publicKey), decapsulation_key_sha3: sha(secretKey), ciphertext_sha3: sha(cipherText),
      shared_secret: hex(sharedSecret), flipped_byte: (i * 271) % flipped.length, flipped_mask: 1 << (i % 8),
      rejected_secret: hex(rejected),
    };
    if (i === 0) Object.assign(entry, { encapsulation_key: hex(publicKey), ciphertext: hex(cipherText) });
    v.ml_kem_1024.push(entry);
  }
}

writeFileSync(new URL('../data/noise_vectors.json', import.meta.url), JSON.stringify(v, null, 1) + '\n');
console.log('wrote noise_vectors.json');
