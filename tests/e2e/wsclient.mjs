// A small WebSocket client for tests that speak the protocol from Node itself (Node 20 has no
// WebSocket of its own): plain or TLS, optional source address, a cookie, received messages
// collected in order.
import { connect as tcpConnect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { randomBytes } from 'node:crypto';

export function openWs({ port, cookie = '', origin, tls = false, ca, localAddress, host = '127.0.0.1' }) {
  return new Promise((resolve, reject) => {
    const opts = { host, port, localAddress };
    const socket = tls ? tlsConnect({ ...opts, ca, servername: undefined, checkServerIdentity: () => undefined })
      : tcpConnect(opts);
    const client = {
      socket, messages: [], closed: false, status: 0,
      send(text) {
        const payload = Buffer.from(text);
        const mask = randomBytes(4);
        let head;
        if (payload.length < 126) head = Buffer.from([0x81, 0x80 | payload.length]);
        else if (payload.length < 65536) head = Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
        else throw new Error('message too long for this client');
        const body = Buffer.alloc(payload.length);
        for (let i = 0; i < payload.length; i++) body[i] = payload[i] ^ mask[i % 4];
        if (!client.closed) socket.write(Buffer.concat([head, mask, body]));
      },
      json(obj) { client.send(JSON.stringify(obj)); },
      close() { client.closed = true; socket.destroy(); },
      // Resolves with the first message (parsed) that `pred` accepts, or null after `ms`.
      waitFor(pred, ms = 3000) {
        return new Promise((res) => {
          const t0 = Date.now();
          const check = () => {
            const m = client.messages.find(pred);
            if (m) return res(m);
            if (client.closed || Date.now() - t0 > ms) return res(null);
            setTimeout(check, 10);
          };
          check();
        });
      },
      waitClosed(ms = 3000) {
        return new Promise((res) => {
          const t0 = Date.now();
          const check = () => { if (client.closed) return res(true); if (Date.now() - t0 > ms) return res(false); setTimeout(check, 10); };
          check();
        });
      },
    };
    let buf = Buffer.alloc(0);
    let upgraded = false;
    let parts = [];
    socket.on('error', (e) => { client.closed = true; if (!upgraded) reject(e); });
    socket.on('close', () => { client.closed = true; if (!upgraded) resolve(client); });
    socket.on(tls ? 'secureConnect' : 'connect', () => {
      const headers = [`GET /ws HTTP/1.1`, `Host: ${host}:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`, 'Sec-WebSocket-Version: 13',
        `Origin: ${origin || `${tls ? 'https' : 'http'}://127.0.0.1:${port}`}`];
      if (cookie) headers.push(`Cookie: ${cookie}`);
      socket.write(headers.join('\r\n') + '\r\n\r\n');
    });
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        client.status = Number(head.split(' ')[1]);
        buf = buf.subarray(end + 4);
        upgraded = true;
        if (client.status !== 101) { client.closed = true; socket.destroy(); }
        resolve(client);
      }
      for (;;) {
        if (buf.length < 2) return;
        const head0 = buf[0];
        const opcode = head0 & 15;
        let len = buf[1] & 127, at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        const payload = buf.subarray(at, at + len);
        buf = buf.subarray(at + len);
        const fin = (head0 & 0x80) !== 0;
        if (opcode === 1 || opcode === 0) {
          // A message may come in fragments: a text frame, then continuations up to FIN.
          parts.push(payload);
          if (!fin) continue;
          const text = Buffer.concat(parts).toString();
          parts = [];
          try { client.messages.push(JSON.parse(text)); } catch { client.messages.push(text); }
        } else if (opcode === 8) {
          client.closed = true; socket.destroy(); return;
        } else if (opcode === 9) {
          // pong with the same payload
          const mask = randomBytes(4);
          const body = Buffer.alloc(payload.length);
          for (let i = 0; i < payload.length; i++) body[i] = payload[i] ^ mask[i % 4];
          socket.write(Buffer.concat([Buffer.from([0x8A, 0x80 | payload.length]), mask, body]));
        }
      }
    });
  });
}
