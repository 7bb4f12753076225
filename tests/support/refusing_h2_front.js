// An HTTP/2 front over TLS for the C++ tests (RefusingHttp2Front in
// peers.h): every request is passed on to a plain HTTP service on 127.0.0.1
// and answered with its answer, except that the first stream for each path
// that starts with a given prefix is refused, as a server refuses a stream it
// will not process: RST_STREAM with REFUSED_STREAM, nothing passed on.
// Prints "listening PORT" once it listens, and "refused PATH" for each
// stream it refuses, before the refusal goes out.
//
// node refusing_h2_front.js UPSTREAM_PORT CERT_FILE KEY_FILE REFUSED_PREFIX
'use strict';
const fs = require('fs');
const http = require('http');
const http2 = require('http2');

const [upstreamPort, certFile, keyFile, refusedPrefix] = process.argv.slice(2);
// Hop-by-hop fields, which HTTP/2 does not carry.
const hopByHop = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade']);
const refused = new Set();

const server = http2.createSecureServer({cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile)});
server.on('stream', (stream, headers) => {
  // A client that went away meanwhile is no failure of the front's.
  stream.on('error', () => {});
  const path = headers[':path'];
  if (path.startsWith(refusedPrefix) && !refused.has(path)) {
    refused.add(path);
    // A pipe's write is synchronous on Linux: the line is there before the
    // client can see the refusal.
    process.stdout.write(`refused ${path}\n`);
    stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    return;
  }
  const forwarded = {host: headers[':authority']};
  for (const [name, value] of Object.entries(headers)) {
    if (!name.startsWith(':')) forwarded[name] = value;
  }
  const upstream = http.request(
      {host: '127.0.0.1', port: Number(upstreamPort), method: headers[':method'], path, headers: forwarded},
      (answer) => {
        const head = {':status': answer.statusCode};
        for (const [name, value] of Object.entries(answer.headers)) {
          if (!hopByHop.has(name)) head[name] = value;
        }
        stream.respond(head);
        answer.pipe(stream);
      });
  upstream.on('error', () => stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR));
  stream.pipe(upstream);
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
