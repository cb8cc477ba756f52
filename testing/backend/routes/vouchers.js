// Connect vouchers: the ticket issue endpoint blind-signs with the test's
// RSA keys (RFC 9474 BlindSign is RSASP1 of the blinded message), and the
// connect endpoint checks the "Ticket" authorization and looks into the
// client's vouchers.bin to see whether the spent voucher's stamp was
// already on disk when the request arrived.
//
// Configuration, under `vouchers`:
//   epochs     list of {id, key_der}: the epoch id and its PKCS#8 private key
//   ring_file  the client's vouchers.bin
//   record     a file that gets one JSON line per issue or connect request
//   ttl, tags, budget   what the issue answer grants (with a `reports`
//              config, the report tokens of a "report_blinded" rider are
//              signed too: routes/reports.js)
//   answer     members that replace those of the connect answer (the tunnel
//              server's hops, the overlay addresses, the DNS list)
//   answers    a list of such member sets, laid over `answer`: the n-th
//              accepted connect takes entry n, later ones the last entry (a
//              re-chain meets another server than the first connect)
//   expires_in seconds from now to the answer's expires_at (3600)
//   on_connect argv run before a connect is answered, with the session's
//              public key (base64) appended and QORV_CONNECT_INDEX (0 for the
//              first accepted connect) in its environment: how a test's
//              tunnel server learns the peer it must accept
//   refuse_require  {require text: error}: a connect whose "require" list
//              names the text is refused with 409 and that error (say
//              "no_candidate": no location offers what it requires); its
//              ticket is not spent
//   connect_delay_ms  a slow backend: every connect answer is held back
//              that long (the ticket is spent when the request arrives);
//              the record gets a line {path: "/v1/connect/answered", at_ms}
//              when the held answer is sent. Other requests are served
//              meanwhile.
//   connect_delay_from  with connect_delay_ms: the connects before the n-th
//              accepted one are answered at once (0: every one is held)
//   issue_delay_ms  a slow issuer: the issue answers from the
//              `issue_delay_from`-th request on (counted from 0; 0: every one)
//              are held back that long; the record gets a line
//              {path: "/v1/tokens/issue/answered", at_ms} as each is sent.
//              Other requests are served meanwhile.
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');

let keys = null;
const spent = new Set();
let accepted = 0;
let issued = 0;

function epochKeys(cfg) {
  if (!keys) {
    keys = new Map();
    for (const e of cfg.epochs) {
      const key = crypto.createPrivateKey({ key: fs.readFileSync(e.key_der), format: 'der', type: 'pkcs8' });
      keys.set(e.id, key);
    }
  }
  return keys;
}

function record(cfg, entry) {
  if (cfg.record) fs.appendFileSync(cfg.record, JSON.stringify(entry) + '\n');
}

function issue(cfg, body, ctx, res) {
  if (cfg.issue_delay_ms && issued++ >= (cfg.issue_delay_from || 0)) {
    const reply = ctx.reply;
    ctx = { ...ctx, reply: (r, status, answer) => setTimeout(() => {
      record(cfg, { path: '/v1/tokens/issue/answered', at_ms: Date.now(), status });
      reply(r, status, answer);
    }, cfg.issue_delay_ms) };
  }
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return ctx.reply(res, 400, { error: 'bad_request' });
  }
  const key = epochKeys(cfg).get(request.epoch_id);
  if (!key) return ctx.reply(res, 400, { error: 'epoch_unknown' });
  const modulusBytes = key.asymmetricKeyDetails.modulusLength / 8;
  const blinded = Buffer.from(String((request.blinded || [])[0] || ''), 'hex');
  const hash = String((request.nonce_hash || [])[0] || '');
  record(cfg, { path: '/v1/tokens/issue', keys: Object.keys(request), epoch_id: request.epoch_id,
                blinded_len: blinded.length, nonce_hash_len: hash.length, mesh: request.mesh || null });
  if (blinded.length !== modulusBytes || !/^[0-9a-f]{64}$/.test(hash)) return ctx.reply(res, 400, { error: 'bad_request' });
  let signature;
  try {
    signature = crypto.privateDecrypt({ key, padding: crypto.constants.RSA_NO_PADDING }, blinded);
  } catch (e) {
    return ctx.reply(res, 400, { error: 'bad_request' });
  }
  const reports = ctx.config.reports && Array.isArray(request.report_blinded)
    ? require('./reports').signRider(ctx.config.reports, request.report_blinded) : {};
  return ctx.reply(res, 200, {
    epoch_id: request.epoch_id, remaining_today: 9, ticket_ttl: cfg.ttl ?? 86400,
    sigs: [signature.toString('hex')], tags: cfg.tags || [], ticket_budget_bytes: cfg.budget ?? 0,
    ...reports,
  });
}

// "Ticket " and the URL-safe base64 of epoch id, 16 nonce bytes and signature.
function readTicket(cfg, header) {
  if (!header || !header.startsWith('Ticket ')) return null;
  const raw = Buffer.from(header.slice(7), 'base64url');
  for (const id of epochKeys(cfg).keys()) {
    const prefix = Buffer.from(id, 'utf8');
    if (raw.length > prefix.length + 16 && raw.subarray(0, prefix.length).equals(prefix))
      return { epoch: id, nonce: raw.subarray(prefix.length, prefix.length + 16), sig: raw.subarray(prefix.length + 16) };
  }
  return null;
}

function stampOnDisk(cfg, nonce) {
  let ring;
  try {
    ring = JSON.parse(fs.readFileSync(cfg.ring_file, 'utf8'));
  } catch (e) {
    return { readable: false, stamp: null };
  }
  const wanted = nonce.toString('base64');
  const voucher = ring.find((v) => v.nonce === wanted);
  return { readable: true, stamp: voucher ? voucher.presented ?? null : null };
}

function connect(cfg, req, body, ctx, res) {
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return ctx.reply(res, 400, { error: 'bad_request' });
  }
  if (cfg.connect_delay_ms && accepted >= (cfg.connect_delay_from || 0)) {
    const reply = ctx.reply;
    ctx = { ...ctx, reply: (r, status, answer) => setTimeout(() => {
      record(cfg, { path: '/v1/connect/answered', at_ms: Date.now(), status });
      reply(r, status, answer);
    }, cfg.connect_delay_ms) };
  }
  const ticket = readTicket(cfg, req.headers.authorization);
  const pub = Buffer.from(String(request.session_pubkey || ''), 'base64');
  let sigOk = false;
  if (ticket && pub.length === 32) {
    const input = Buffer.concat([Buffer.from('qorv-ticket-v1'), Buffer.from(ticket.epoch, 'utf8'),
                                 crypto.createHash('sha256').update(pub).digest(), ticket.nonce]);
    const publicKey = crypto.createPublicKey(epochKeys(cfg).get(ticket.epoch));
    sigOk = crypto.verify('sha384', input, { key: publicKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
                                             saltLength: 48 }, ticket.sig);
  }
  const disk = ticket ? stampOnDisk(cfg, ticket.nonce) : { readable: false, stamp: null };
  const reused = ticket ? spent.has(ticket.nonce.toString('hex')) : false;
  record(cfg, { path: '/v1/connect', location: request.location, epoch: ticket && ticket.epoch, sig_ok: sigOk,
                ring_readable: disk.readable, stamp: disk.stamp, reused, body: body.toString('utf8'),
                nonce: ticket ? ticket.nonce.toString('hex') : null, at_ms: Date.now() });
  if (!sigOk) return ctx.reply(res, 403, { error: 'ticket_invalid' });
  if (reused) return ctx.reply(res, 409, { error: 'ticket_in_use' });
  const refusal = (request.require || []).map((r) => (cfg.refuse_require || {})[r]).find((e) => e);
  if (refusal) return ctx.reply(res, 409, { error: refusal });
  spent.add(ticket.nonce.toString('hex'));
  const index = accepted;
  const answers = cfg.answers || [];
  const chosen = answers.length ? answers[Math.min(index, answers.length - 1)] : {};
  if (cfg.on_connect) {
    try {
      childProcess.execFileSync(cfg.on_connect[0], [...cfg.on_connect.slice(1), pub.toString('base64')],
                                { env: { ...process.env, QORV_CONNECT_INDEX: String(index) } });
    } catch (e) {
      return ctx.reply(res, 503, { error: 'unreachable' });
    }
  }
  accepted++;
  return ctx.reply(res, 200, {
    session: 's-' + ticket.nonce.toString('hex').slice(0, 8), session_secret: 'x',
    expires_at: Math.floor(Date.now() / 1000) + (cfg.expires_in ?? 3600), overlay: { v4: '10.64.0.2' },
    dns: ['10.64.0.1'],
    push: { ws: 'wss://push.test.invalid/x' },
    hops: [{ role: 'exit', endpoint: '192.0.2.1:51820', pubkey: Buffer.alloc(32, 1).toString('base64'),
             allowed_ips: ['0.0.0.0/0'], transport: 'udp', psk_mode: 'none', keepalive: 25 }],
    bind: 'b', install: 'i',
    ...(cfg.answer || {}),
    ...chosen,
  });
}

function handle(req, res, body, ctx) {
  const cfg = ctx.config.vouchers;
  if (!cfg || req.method !== 'POST') return false;
  if (req.url === '/v1/tokens/issue') return issue(cfg, body, ctx, res), true;
  if (req.url === '/v1/connect') return connect(cfg, req, body, ctx, res), true;
  return false;
}

module.exports = { handle };
