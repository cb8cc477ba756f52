// Access edges: GET /v1/access/edges answers {"edges": `access_edges`} (the
// configured list as it is: host texts or edge objects), or 404 with an
// error body when the configuration has no list. The request is signed like
// every other path outside `unsigned_paths`.
'use strict';

function handle(req, res, body, ctx) {
  if (req.method !== 'GET' || req.url.split('?')[0] !== '/v1/access/edges') return false;
  if (!ctx.config.access_edges) ctx.reply(res, 404, { error: 'not_found' });
  else ctx.reply(res, 200, { edges: ctx.config.access_edges });
  return true;
}

module.exports = { handle };
