// The machine both products read in the side-by-side run: a Modbus TCP server (function codes
// 3, 4, 6, 16) with the host's default register map for 24 zones, every zone's actual value
// changing every 500 ms at instants that are kept, so that a shown value has an age.
import { createServer } from 'node:net';

export const Zones = 24;

// Monotonic milliseconds, the same clock in every worker thread of this process.
export const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

export class Device {
  constructor() {
    this.holding = new Uint16Array(1001);  // 6 a zone: set-point first
    this.input = new Uint16Array(Zones * 4);  // 4 a zone: status, fault, actual value (tenths), output
    this.tick = 0;
    this.zone1 = [];  // [tenths, when set], newest last
    for (let z = 0; z < Zones; z++) {
      this.holding.set([1800, 100, 100, 80, 60, 0], z * 6);
      this.input.set([0, 1, 1750 + z, 30], z * 4);
    }
    this.sockets = new Set();
  }

  step() {
    this.tick++;
    for (let z = 0; z < Zones; z++) this.input[z * 4 + 2] = 1750 + ((z + this.tick) % 200);
    this.zone1.push([this.input[2], nowMs()]);
    if (this.zone1.length > 64) this.zone1.shift();
  }

  // When zone 1 last took this value (tenths); undefined for a value it never had.
  setAt(tenths) {
    for (let i = this.zone1.length - 1; i >= 0; i--) if (this.zone1[i][0] === tenths) return this.zone1[i][1];
    return undefined;
  }

  answer(pdu) {
    const word = (i) => (pdu[i] << 8) | pdu[i + 1];
    const fc = pdu[0];
    const fault = (code) => Buffer.from([fc | 0x80, code]);
    if ((fc === 3 || fc === 4) && pdu.length >= 5) {
      const table = fc === 3 ? this.holding : this.input;
      const addr = word(1), n = word(3);
      if (addr + n > table.length || n > 125) return fault(2);
      const out = Buffer.alloc(2 + 2 * n);
      out[0] = fc, out[1] = 2 * n;
      for (let i = 0; i < n; i++) out.writeUInt16BE(table[addr + i], 2 + 2 * i);
      return out;
    }
    if (fc === 6 && pdu.length >= 5 && word(1) < this.holding.length) {
      this.holding[word(1)] = word(3);
      return pdu.subarray(0, 5);
    }
    if (fc === 16 && pdu.length >= 6) {
      const addr = word(1), n = word(3);
      if (addr + n > this.holding.length || pdu.length < 6 + 2 * n) return fault(2);
      for (let i = 0; i < n; i++) this.holding[addr + i] = word(6 + 2 * i);
      return pdu.subarray(0, 5);
    }
    return fault(1);
  }

  // Serves on a free loopback port; resolves with the port. The clock starts with it.
  listen() {
    this.server = createServer((sock) => {
      this.sockets.add(sock);
      sock.setNoDelay(true);
      let pending = Buffer.alloc(0);
      sock.on('data', (chunk) => {
        pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
        while (pending.length >= 7) {
          const len = pending.readUInt16BE(4);
          if (len < 2 || len > 260) return sock.destroy();
          if (pending.length < 6 + len) break;
          const head = pending.subarray(0, 7);
          const reply = this.answer(pending.subarray(7, 6 + len));
          const frame = Buffer.alloc(7 + reply.length);
          head.copy(frame, 0, 0, 4);
          frame.writeUInt16BE(reply.length + 1, 4);
          frame[6] = head[6];
          reply.copy(frame, 7);
          sock.write(frame);
          pending = pending.subarray(6 + len);
        }
      });
      sock.on('error', () => {});
      sock.on('close', () => this.sockets.delete(sock));
    });
    // Every 500 ms from the start, not 500 ms after the last step: the instants stay known.
    const start = nowMs();
    const next = () => {
      this.step();
      const due = start + (this.tick + 1) * 500;
      this.timer = setTimeout(next, Math.max(0, due - nowMs()));
    };
    this.timer = setTimeout(next, 500);
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  close() {
    clearTimeout(this.timer);
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
