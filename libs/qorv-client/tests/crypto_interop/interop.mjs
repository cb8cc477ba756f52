// Cross-checks for the qorv-client HPKE sender, RSA blind signatures and
// PrivateToken code against independent implementations. Reads a JSON array
// of tasks on stdin and writes a JSON array of results on stdout; the C++
// tests build the tasks and check the results.
import { CipherSuite, DhkemX25519HkdfSha256, HkdfSha256, Aes128Gcm } from '@hpke/core';
import { Chacha20Poly1305 } from '@hpke/chacha20poly1305';
import { RSABSSA } from '@cloudflare/blindrsa-ts';
import { publicVerif, TOKEN_TYPES, Token } from '@cloudflare/privacypass-ts';

const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');
const rsaParams = { name: 'RSA-PSS', hash: 'SHA-384' };

async function importPrivate(pkcs8) {
  return crypto.subtle.importKey('pkcs8', hex(pkcs8), rsaParams, true, ['sign']);
}
async function importPublic(spki) {
  return crypto.subtle.importKey('spki', hex(spki), rsaParams, true, ['verify']);
}

async function hpkeOpen(t) {
  const aead = t.aead_id === 1 ? new Aes128Gcm() : new Chacha20Poly1305();
  const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead });
  const skR = await suite.kem.importKey('raw', hex(t.skR).buffer, false);
  const recipient = await suite.createRecipientContext({ recipientKey: skR, enc: hex(t.enc).buffer, info: hex(t.info).buffer });
  const pts = [];
  for (const m of t.messages) {
    pts.push(toHex(new Uint8Array(await recipient.open(hex(m.ct).buffer, hex(m.aad).buffer))));
  }
  return { pts };
}

async function blindSign(t) {
  const suite = RSABSSA.SHA384.PSS.Deterministic();
  const sk = await importPrivate(t.pkcs8);
  return { blind_sig: toHex(await suite.blindSign(sk, hex(t.blinded))) };
}

async function blindVerify(t) {
  const suite = RSABSSA.SHA384.PSS.Deterministic();
  const pk = await importPublic(t.spki);
  return { ok: await suite.verify(pk, hex(t.sig), hex(t.msg)) };
}

async function issuer(t) {
  const { Issuer, BlindRSAMode } = publicVerif;
  return new Issuer(BlindRSAMode.PSS, t.issuer_name, await importPrivate(t.pkcs8), await importPublic(t.spki));
}

async function tokenIssue(t) {
  const { TokenRequest, BLIND_RSA } = publicVerif;
  const iss = await issuer(t);
  const req = TokenRequest.deserialize(BLIND_RSA, hex(t.token_request));
  const res = await iss.issue(req);
  return { token_response: toHex(res.serialize()), token_key_id: toHex(await iss.tokenKeyID()) };
}

async function tokenVerify(t) {
  const { BLIND_RSA, Origin, BlindRSAMode } = publicVerif;
  const iss = await issuer(t);
  const token = Token.deserialize(BLIND_RSA, hex(t.token));
  const origin = new Origin(BlindRSAMode.PSS);
  return {
    issuer_ok: await iss.verify(token),
    origin_ok: await origin.verify(token, await importPublic(t.spki)),
    key_id_ok: toHex(token.authInput.tokenKeyId) === toHex(await iss.tokenKeyID()),
  };
}

const ops = { hpke_open: hpkeOpen, blind_sign: blindSign, blind_verify: blindVerify, token_issue: tokenIssue, token_verify: tokenVerify };

let input = '';
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const task of JSON.parse(input)) {
  try {
    out.push(await ops[task.op](task));
  } catch (e) {
    out.push({ error: String(e && e.message ? e.message : e) });
  }
}
process.stdout.write(JSON.stringify(out));
