// Access edges: GET /v1/access/edges answers {"edges": `access_edges`} (the
// configured list as it is: host texts or edge objects). Without a list in
// the configuration the request is left to the echo. It is signed like
// every other path outside `unsigned_paths`.
'use strict';

function handle(req, res, body, ctx) {
  if (req.method !== 'GET' || req.url.split('?')[0] !== '/v1/access/edges' || !ctx.config.access_edges) return false;
  ctx.reply(res, 200, { edges: ctx.config.access_edges });
  return true;
}

module.exports = { handle };
