// Accounts, devices, number changes and support tickets of the test backend.
//
// State lives in this process: accounts by number, each with its devices
// (device id -> {platform, nickname}), and which account a device belongs
// to. POST /v1/device/register must be listed in the configuration's
// `unsigned_paths` (it carries no X-QV-Device): it checks the signature
// against the key in its own body and adds the key to ctx.devices, so the
// device's later signed requests verify.
//
// Configuration keys read here: `accounts` (a list of numbers that exist
// from the start; without this key the module answers nothing, so the echo
// of the other tests stays), `devices_delay_ms` (the device list answers
// after this long, so overlapping requests would show), `report_host` (a
// support ticket then carries an upload tag and the URL of the report
// upload on that host), `me_carrier` (the carrier allowance GetMe answers
// with; null without it).
//
// POST /v1/support/report (list it in `unsigned_paths`: the ticket in its
// X-QV-Report header is its authority) is answered with or without
// `accounts`: 201 for a gzip body under a well-formed header, 409 for a
// ticket already delivered, 403 for a ticket minted here whose tag does not
// match, 400 otherwise. Each delivery is logged with its code and text.
'use strict';

const crypto = require('crypto');
const zlib = require('zlib');

const accounts = new Map();  // number -> {devices: Map(id -> {platform, nickname})}
const deviceAccount = new Map();  // device id -> number
const platforms = new Map();  // device id -> platform
const pairCodes = new Map();  // code -> number
let pendingNumbers = new Map();  // old number -> {number, expires_at}
const tickets = new Map();  // code -> {tag, delivered}
let seeded = false;
let inFlight = 0;

function last4(number) { return number.slice(-4); }
function newNumber() { return crypto.randomBytes(16).toString('hex'); }

function seed(config) {
  if (seeded) return;
  seeded = true;
  for (const n of config.accounts || []) accounts.set(n, { devices: new Map() });
}

function link(number, device) {
  const old = deviceAccount.get(device);
  if (old && accounts.has(old)) accounts.get(old).devices.delete(device);
  deviceAccount.set(device, number);
  accounts.get(number).devices.set(device, { platform: platforms.get(device) || 'linux', nickname: null });
}

function json(body) {
  try { return JSON.parse(body.toString('utf8') || '{}'); } catch (e) { return null; }
}

function register(req, res, body, ctx) {
  const doc = json(body);
  if (!doc || !/^[0-9a-f]{64}$/.test(doc.mk_pub || '')) return ctx.reply(res, 400, { error: 'bad_request' });
  const raw = Buffer.from(doc.mk_pub, 'hex');
  const key = ctx.publicKeyOfRaw(raw);
  const nonce = req.headers['x-qv-nonce'];
  const minute = req.headers['x-qv-min'];
  const sig = req.headers['x-qv-sig'] || '';
  if (req.headers['x-qv-device']) return ctx.reply(res, 400, { error: 'bad_request', detail: 'device header' });
  const payload = [req.method, req.url, body.toString('utf8'), nonce, minute].join('\n');
  const digest = crypto.createHash('sha256').update(payload).digest();
  if (!nonce || !minute || !/^[0-9a-f]{128}$/.test(sig) ||
      !crypto.verify(null, digest, key, Buffer.from(sig, 'hex'))) {
    return ctx.reply(res, 401, { error: 'unauthorized' });
  }
  const id = crypto.createHash('sha256').update(raw).digest('hex');
  platforms.set(id, doc.platform);
  if (ctx.devices.has(id)) {
    const number = deviceAccount.get(id);
    return ctx.reply(res, 409, { error: 'device_exists', linked: !!number, suspended: false,
                                 account_id_last4: number ? last4(number) : undefined });
  }
  ctx.devices.set(id, key);
  return ctx.reply(res, 201, {});
}

function devicesPage(number, device) {
  const rows = [];
  for (const [id, d] of accounts.get(number).devices) {
    rows.push({ device_pk_hash: id, platform: d.platform, nickname: d.nickname, created_at: 1 });
  }
  return { devices: rows, total: rows.length, seats_used: rows.length, seats_max: 5, removable: true };
}

function report(req, res, body, ctx) {
  const fields = String(req.headers['x-qv-report'] || '').split('.');
  if (req.method !== 'POST' || fields.length < 3 || !/^-?[0-9]+$/.test(fields[1])) {
    return ctx.reply(res, 400, { error: 'bad_request' });
  }
  const [code, , tag] = fields;
  const ticket = tickets.get(code);
  if (ticket && ticket.tag !== tag) return ctx.reply(res, 403, { error: 'forbidden' });
  if (ticket && ticket.delivered) return ctx.reply(res, 409, { error: 'already_received' });
  let text;
  try { text = zlib.gunzipSync(body).toString('utf8'); } catch (e) { return ctx.reply(res, 400, { error: 'bad_request' }); }
  if (ticket) ticket.delivered = true;
  ctx.log({ path: '/v1/support/report', report: code, host: req.headers.host, text });
  return ctx.reply(res, 201, {});
}

function handle(req, res, body, ctx) {
  if (req.url.split('?')[0] === '/v1/support/report') return report(req, res, body, ctx), true;
  if (!Array.isArray(ctx.config.accounts)) return false;
  seed(ctx.config);
  const path = req.url.split('?')[0];
  const device = ctx.device;
  const doc = json(body);
  const number = device ? deviceAccount.get(device) : undefined;
  const noAccount = () => ctx.reply(res, 404, { error: 'account_unknown' });
  switch (path) {
    case '/v1/device/register': return register(req, res, body, ctx), true;
    case '/v1/account/create': {
      const n = newNumber();
      accounts.set(n, { devices: new Map() });
      link(n, device);
      ctx.reply(res, 201, { account_number: n });
      return true;
    }
    case '/v1/account/link': {
      if (!doc || !accounts.has(doc.account_number)) return noAccount(), true;
      const mine = deviceAccount.get(device) === doc.account_number;
      if (doc.preview) ctx.reply(res, 200, { outcome: mine ? 'already_linked' : 'linkable' });
      else if (mine) ctx.reply(res, 200, { already_linked: true });
      else { link(doc.account_number, device); ctx.reply(res, 200, { linked: true }); }
      return true;
    }
    case '/v1/account/devices': {
      if (!number) return noAccount(), true;
      inFlight += 1;
      ctx.log({ path, phase: 'begin', overlap: inFlight > 1 });
      setTimeout(() => {
        inFlight -= 1;
        ctx.log({ path, phase: 'end' });
        ctx.reply(res, 200, devicesPage(number, device));
      }, ctx.config.devices_delay_ms || 0);
      return true;
    }
    case '/v1/account/devices/rename': {
      const d = number && accounts.get(number).devices.get(doc && doc.device);
      if (!d) return ctx.reply(res, 404, { error: 'device_unknown' }), true;
      d.nickname = doc.nickname;
      ctx.reply(res, 200, {});
      return true;
    }
    case '/v1/account/devices/remove': {
      const devs = number && accounts.get(number).devices;
      if (!devs || !devs.has(doc && doc.device_pk_hash)) return ctx.reply(res, 404, {}), true;
      devs.delete(doc.device_pk_hash);
      deviceAccount.delete(doc.device_pk_hash);
      ctx.reply(res, 200, { seats_used: devs.size, seats_max: 5 });
      return true;
    }
    case '/v1/device/pair': {
      if (!number) return noAccount(), true;
      const code = crypto.randomBytes(4).toString('hex');
      pairCodes.set(code, number);
      ctx.reply(res, 200, { code, expires_at: Math.floor(Date.now() / 1000) + 600 });
      return true;
    }
    case '/v1/device/pair/claim': {
      const target = doc && pairCodes.get(doc.code);
      if (!target) return ctx.reply(res, 404, { error: 'bad_request' }), true;
      if (deviceAccount.get(device) === target) return ctx.reply(res, 200, { already_paired: true }), true;
      link(target, device);
      ctx.reply(res, 200, { paired: true });
      return true;
    }
    case '/v1/account/delete': {
      if (!doc || !accounts.has(doc.account_number) || doc.account_number !== number) return noAccount(), true;
      for (const id of accounts.get(number).devices.keys()) deviceAccount.delete(id);
      accounts.delete(number);
      ctx.reply(res, 200, { deleted: true });
      return true;
    }
    case '/v1/me': {
      ctx.reply(res, 200, {
        checked_at: Math.floor(Date.now() / 1000), max_hops: 2, ticket_ttl: 3600, tickets_per_day: 24,
        account: { linked: !!number, account_id_last4: number ? last4(number) : null },
        quota: [], session_bytes: 0, carrier: ctx.config.me_carrier ?? null,
      });
      return true;
    }
    case '/v1/account/number/prepare': {
      if (!number) return noAccount(), true;
      const next = { number: newNumber(), expires_at: Math.floor(Date.now() / 1000) + 600 };
      pendingNumbers.set(number, next);
      ctx.reply(res, 200, { account_number: next.number, account_id_last4: last4(next.number),
                            expires_at: next.expires_at, devices: accounts.get(number).devices.size });
      return true;
    }
    case '/v1/account/number/commit': {
      const next = number && pendingNumbers.get(number);
      if (!next || !doc || doc.new_account_number !== next.number) {
        return ctx.reply(res, 409, { error: 'merge_refused', reason: 'expired' }), true;
      }
      const acc = accounts.get(number);
      accounts.delete(number);
      accounts.set(next.number, acc);
      for (const id of acc.devices.keys()) deviceAccount.set(id, next.number);
      pendingNumbers.delete(number);
      ctx.reply(res, 200, { changed: true, account_id_last4: last4(next.number), devices: acc.devices.size });
      return true;
    }
    case '/v1/support/ticket': {
      const ticket = { code: 'SUP-' + crypto.randomBytes(3).toString('hex'),
                       expires_at: Math.floor(Date.now() / 1000) + 3600 };
      if (ctx.config.report_host) {
        ticket.upload_tag = crypto.randomBytes(8).toString('hex');
        ticket.upload_url = 'https://' + ctx.config.report_host + '/v1/support/report';
        tickets.set(ticket.code, { tag: ticket.upload_tag, delivered: false });
      }
      ctx.reply(res, 201, ticket);
      return true;
    }
    default:
      return false;
  }
}

module.exports = { handle };
