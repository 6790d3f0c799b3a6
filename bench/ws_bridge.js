// SSH behind a WebSocket the usual way, for the tunnel benchmark's comparison row:
//   node ws_bridge.js relay <listen port> <target port> <pid file> [<tls prefix>]  WebSocket
//                                                 server on loopback piping each connection to a
//                                                 TCP port; over TLS (Node's https) with
//                                                 <prefix>.pem and <prefix>.key
//   (the proxy takes a wss:// URL as well; NODE_EXTRA_CA_CERTS names the certificate to trust)
//   node ws_bridge.js proxy <ws URL> <pid file>   ssh's ProxyCommand: stdin/stdout over a WebSocket
// Both use the npm ws package through its stream wrapper, which keeps backpressure both ways.
'use strict';
const fs = require('fs');
const net = require('net');
const { WebSocket, WebSocketServer, createWebSocketStream } = require('ws');

const [mode, a, b, c, d] = process.argv.slice(2);
const opts = { perMessageDeflate: false };

if (mode === 'relay') {
  let wss;
  if (d) {
    const server = require('https').createServer({ cert: fs.readFileSync(d + '.pem'), key: fs.readFileSync(d + '.key') });
    wss = new WebSocketServer({ server, ...opts });
    server.listen(Number(a), '127.0.0.1', () => fs.writeFileSync(c, String(process.pid)));
  } else {
    wss = new WebSocketServer({ host: '127.0.0.1', port: Number(a), ...opts });
    wss.on('listening', () => fs.writeFileSync(c, String(process.pid)));
  }
  wss.on('connection', (ws) => {
    const ssh = net.connect(Number(b), '127.0.0.1');
    ssh.setNoDelay(true);
    const s = createWebSocketStream(ws);
    s.pipe(ssh).on('error', () => s.destroy());
    ssh.pipe(s).on('error', () => ssh.destroy());
    s.on('error', () => ssh.destroy());
  });
} else if (mode === 'proxy') {
  fs.writeFileSync(b, String(process.pid));
  const ws = new WebSocket(a, opts);
  ws.on('open', () => ws._socket.setNoDelay(true));
  const s = createWebSocketStream(ws);
  process.stdin.pipe(s);
  s.pipe(process.stdout);
  s.on('error', () => process.exit(1));
  s.on('close', () => process.exit(0));
} else {
  console.error('usage: ws_bridge.js relay <port> <target port> <pid file> [<tls prefix>] | proxy <url> <pid file>');
  process.exit(2);
}
