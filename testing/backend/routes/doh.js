// DNS-over-HTTPS: GET /dns-query?dns=<URL-safe base64 query> answers with
// application/dns-message from the backend's `records` (as the dns role
// does). `doh_delay_ms` holds every answer back that long, so that a test
// can have several resolutions wait on one exchange.
'use strict';

function handle(req, res, body, ctx) {
  const [pathname, query = ''] = req.url.split('?');
  if (req.method !== 'GET' || pathname !== '/dns-query') return false;
  const param = new URLSearchParams(query).get('dns');
  const message = param ? Buffer.from(param, 'base64url') : Buffer.alloc(0);
  const answer = ctx.dnsAnswer(message, 'doh');
  if (!answer) {
    res.writeHead(400, { 'content-length': 0 });
    res.end();
    return true;
  }
  setTimeout(() => {
    res.writeHead(200, { 'content-type': 'application/dns-message', 'content-length': answer.length });
    res.end(answer);
  }, ctx.config.doh_delay_ms || 0);
  return true;
}

module.exports = { handle };
