// Route reports: the report token issuer and the route host's batch upload.
// The issuer blind-signs report token requests with the day's report key
// (RFC 9474 BlindSign is RSASP1 of the blinded message); the batch upload
// checks the "PrivateToken" authorization it carries (RFC 9577 token type 2:
// RSASSA-PSS with SHA-384 and a 48-byte salt over the first 98 bytes) with
// the same key and records what it got.
//
// Configuration, under `reports`:
//   keys    list of {id, key_der}: the report key id ("report-d" + day) and
//           its PKCS#8 private key
//   record  a file that gets one JSON line per request: path, key id or
//           token verdict ("valid", "invalid", "none"), the batch body
//   day     the UTC day whose key signs the report tokens that ride on a
//           voucher issue request (default: today)
//
// POST /v1/tokens/issue {"report_key": id, "blinded": [hex, ...]} answers
// {"signatures": [hex, ...]}; an issue request without "report_key" is left
// to the other handlers (the voucher issuer signs its "report_blinded" rider
// through signRider). POST /v1/route/batch answers 200, or 401 for a token
// that does not verify.
'use strict';

const crypto = require('crypto');
const fs = require('fs');

let keys = null;

function reportKeys(cfg) {
  if (!keys) {
    keys = new Map();
    for (const k of cfg.keys) {
      const key = crypto.createPrivateKey({ key: fs.readFileSync(k.key_der), format: 'der', type: 'pkcs8' });
      keys.set(k.id, key);
    }
  }
  return keys;
}

function record(cfg, entry) {
  if (cfg.record) fs.appendFileSync(cfg.record, JSON.stringify(entry) + '\n');
}

// The blind signatures (hex) of the blinded messages (hex); null when one
// cannot be signed.
function blindSign(key, blinded) {
  const signatures = [];
  for (const hex of blinded) {
    try {
      signatures.push(crypto.privateDecrypt({ key, padding: crypto.constants.RSA_NO_PADDING },
                                            Buffer.from(String(hex), 'hex')).toString('hex'));
    } catch (e) {
      return null;
    }
  }
  return signatures;
}

function issue(cfg, request, ctx, res) {
  const key = reportKeys(cfg).get(request.report_key);
  record(cfg, { path: '/v1/tokens/issue', report_key: request.report_key, count: (request.blinded || []).length });
  if (!key) return ctx.reply(res, 400, { error: 'key_unknown' });
  const signatures = blindSign(key, request.blinded || []);
  if (!signatures) return ctx.reply(res, 400, { error: 'bad_request' });
  ctx.reply(res, 200, { signatures });
}

// The members a voucher issue answer adds for its "report_blinded" rider:
// the day's key id and the signatures; none when the day has no key or a
// token cannot be signed.
function signRider(cfg, blinded) {
  const id = 'report-d' + (cfg.day ?? Math.floor(Date.now() / 86400000));
  const key = reportKeys(cfg).get(id);
  const signatures = key ? blindSign(key, blinded) : null;
  record(cfg, { path: '/v1/tokens/issue', report_key: id, count: blinded.length, rider: true, signed: !!signatures });
  return signatures ? { report_key: id, report_sigs: signatures } : {};
}

// "valid" when the token verifies under one of the report keys.
function tokenVerdict(cfg, authorization) {
  if (!authorization) return 'none';
  const m = /^PrivateToken token=([A-Za-z0-9_-]+)$/.exec(authorization);
  if (!m) return 'invalid';
  const token = Buffer.from(m[1], 'base64url');
  if (token.length !== 354 || token.readUInt16BE(0) !== 2) return 'invalid';
  for (const key of reportKeys(cfg).values()) {
    const ok = crypto.verify('sha384', token.subarray(0, 98),
                             { key: crypto.createPublicKey(key), padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
                               saltLength: 48 },
                             token.subarray(98));
    if (ok) return 'valid';
  }
  return 'invalid';
}

function handle(req, res, body, ctx) {
  const cfg = ctx.config.reports;
  if (!cfg || req.method !== 'POST') return false;
  if (req.url === '/v1/tokens/issue') {
    let request;
    try {
      request = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return false;
    }
    if (!request || typeof request.report_key !== 'string') return false;
    issue(cfg, request, ctx, res);
    return true;
  }
  if (req.url === '/v1/route/batch') {
    const verdict = tokenVerdict(cfg, req.headers['authorization']);
    record(cfg, { path: '/v1/route/batch', host: req.headers['host'], token: verdict, body: body.toString('utf8') });
    if (verdict === 'invalid') ctx.reply(res, 401, { error: 'cp.unauthorized' });
    else ctx.reply(res, 200, { ok: true });
    return true;
  }
  return false;
}

module.exports = { handle, signRider };
