// Generates the cross-check vectors of the handshake extensions (capability
// and port-range blocks, the v2 trailer keystream), the header mask over an
// extended message, and the post-quantum key derivation, with independent
// JavaScript implementations (@noble/*). Run once with
// `npm ci && node extensions.mjs`; the output is committed as
// ../data/extension_vectors.json and read by the C++ tests.
import { writeFileSync } from 'node:fs';
import { blake2s } from '@noble/hashes/blake2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { hchacha } from '@noble/ciphers/chacha.js';
import { x25519 } from '@noble/curves/ed25519.js';

const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const seq = (n, start = 0, step = 1) => Uint8Array.from({ length: n }, (_, i) => (start + i * step) & 0xff);
const le16 = (v) => Uint8Array.of(v & 0xff, (v >> 8) & 0xff);
const le32 = (v) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v, true); return b; };
const be32 = (v) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v, false); return b; };

const HASH = (...p) => blake2s(cat(...p));
const TAG = (key, ...p) => blake2s(cat(...p), { key, dkLen: 16 });
const HMAC = (key, ...p) => hmac(blake2s, key, cat(...p));
const hchacha20 = (key, input) => {
  const sigma = new Uint32Array(new Uint8Array(enc.encode('expand 32-byte k')).buffer);
  const k = new Uint32Array(new Uint8Array(key).buffer);
  const i = new Uint32Array(new Uint8Array(input).buffer);
  const o = new Uint32Array(8);
  hchacha(sigma, k, i, o);
  return new Uint8Array(o.buffer);
};

// The trailer keystream: B_i = TAG("qorv trailer v2" || i || bytes 0..40).
const keystream = (key, msg, n) => {
  const out = [];
  for (let i = 0; out.length < n; i++) out.push(...TAG(key, enc.encode('qorv trailer v2'), Uint8Array.of(i), msg.slice(0, 40)));
  return Uint8Array.from(out.slice(0, n));
};

// Capability block (and port block) written at `base` of `msg`, in the v1
// or v2 form; the v2 form then gets the trailer.
const extend = (key, msg, base, bits, ranges, v2) => {
  const head8 = msg.slice(0, 8);
  const cap = cat(enc.encode(v2 ? 'QOB2' : 'QOB1'), le32(bits));
  let area = cat(cap, TAG(key, head8, cap));
  if (ranges) {
    const hdr = cat(enc.encode(v2 ? 'QPR2' : 'QPRT'), le16(ranges.length), le16(0), ...ranges.map(([a, b]) => cat(le16(a), le16(b))));
    area = cat(area, hdr, TAG(key, head8, hdr));
  }
  const out = cat(msg.slice(0, base), area);
  if (v2) {
    const m = area.length - 24;
    const n = Math.max(m - 16, 0);
    const k = keystream(key, out, n + 8);
    for (let i = 0; i < 8; i++) out[base + i] ^= k[i];
    for (let i = 0; i < n; i++) out[base + 24 + i] ^= k[8 + i];
  }
  return out;
};

const mask = (pub, msg) => {
  const key = HASH(enc.encode('qorv header mask v1'), pub);
  const out = msg.slice();
  const ks = hchacha20(key, msg.slice(16, 32));
  for (let i = 0; i < 16; i++) out[i] ^= ks[i];
  return out;
};

const v = {};
const aPriv = seq(32, 0x11, 3), bPriv = seq(32, 0x22, 5);
const aPub = x25519.getPublicKey(aPriv), bPub = x25519.getPublicKey(bPriv);
const key = x25519.getSharedSecret(aPriv, bPub);
v.keys = { a_private: hex(aPriv), a_public: hex(aPub), b_private: hex(bPriv), b_public: hex(bPub), static_static: hex(key) };

// Messages stand in for a finished initiation and response: the fields
// before the extension area are fixed bytes with the right type.
const initiation = cat(le32(1), le32(0x00abcd01), seq(140, 0x40, 7));
const response = cat(le32(2), le32(0x00123401), le32(0x00abcd01), seq(80, 0x90, 11));
const ranges = [[443, 443], [51820, 51830]];
v.trailer_keystream = { message40: hex(initiation.slice(0, 40)), keystream: hex(keystream(key, initiation, 48)) };
v.extensions = [
  { name: 'initiation_v1', base: 148, message: hex(initiation), bits: 0x21, ranges, v2: false },
  { name: 'initiation_v2', base: 148, message: hex(initiation), bits: 0x61, ranges, v2: true },
  { name: 'initiation_v2_no_ports', base: 148, message: hex(initiation), bits: 0x01, ranges: null, v2: true },
  { name: 'response_v2', base: 92, message: hex(response), bits: 0x11, ranges, v2: true },
].map((c) => ({ ...c, extended: hex(extend(key, c.name.startsWith('resp') ? response : initiation, c.base, c.bits, c.ranges, c.v2)) }));

// The header mask over the extended v2 initiation, with b's mask key.
const ext = extend(key, initiation, 148, 0x61, ranges, true);
v.masked_extended = { static_public: hex(bPub), clear: hex(ext), masked: hex(mask(bPub, ext)) };

// Post-quantum keys: the control key and Q.
const psk = seq(32, 0x70, 9);
const ss = seq(32, 0x05, 13);
const pk = seq(1568, 0x31, 17), ct = seq(1568, 0x07, 29);
const id = 0x0badf00d;
const q = HMAC(ss, enc.encode('qorv pq-psk v1'), Uint8Array.of(1), be32(id), HASH(pk), HASH(ct), aPub, bPub, psk);
v.pq = {
  psk: hex(psk), control_key: hex(HMAC(psk, enc.encode('qorv pq-psk control v1'))),
  shared_secret: hex(ss), id, public_key_seed: [0x31, 17], ciphertext_seed: [0x07, 29],
  initiator_static: hex(aPub), responder_static: hex(bPub), key: hex(q),
};

const out = process.argv[2] ?? new URL('../data/extension_vectors.json', import.meta.url);
writeFileSync(out, JSON.stringify(v, null, 1) + '\n');
console.log('wrote extension_vectors.json');
