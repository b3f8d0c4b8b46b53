// 24 controllers on one RS-485 line at 19200 baud 8E1: the age of a value the panel shows.
// A socat pty pair is the line; the controllers are written here (function codes 3, 4, 6, 16),
// answer on the line's far end and take as long as a real line would: every request and
// answer costs its bytes at 11 bits each (0.573 ms a byte at 19200), plus a 2 ms turnaround.
// One tavrel-host polls the 24 machines (one controller each, units 1..24, the default map:
// three requests a poll), each every 250 ms if the line allows. The bench changes the actual
// values of EX1's six shown zones, each at random moments, and times how long until the
// browser shows them: that is the age of the shown value. Run after a build:
// node bench/io-rtu-line.mjs [--seconds 30]
import { openSync, closeSync, createReadStream, writeSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { copyTree, startHost, launchBrowser, openPanel, writeConnections } from '../tests/e2e/support.mjs';
import { installMachines, startSerialLine } from '../tests/e2e/io-support.mjs';

const CONTROLLERS = 24, ZONES = 24, POLL_MS = 250, BAUD = 19200, BITS = 11, TURNAROUND_MS = 2;
const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1]) || 30;
const byteMs = (BITS * 1000) / BAUD;

function crc16(buf) {
  let crc = 0xffff;
  for (const b of buf) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
  }
  return crc;
}

// The line's far end: every unit hears every frame, the addressed one answers after the time
// the line takes.
function serveLine(device, units) {
  const fd = openSync(device, 'r+');
  let buf = Buffer.alloc(0), busyUntil = 0, frames = 0;
  const stream = createReadStream(null, { fd, autoClose: false });
  // The line goes away when the bench ends it: its last read fails then.
  stream.on('error', (e) => { if (!stopping) throw e; });
  stream.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 8) {
      const fc = buf[1];
      const need = fc === 16 ? (buf.length >= 7 ? 9 + buf[6] : 7) : 8;
      if (buf.length < need) break;
      const frame = buf.subarray(0, need);
      if (crc16(frame.subarray(0, need - 2)) !== frame.readUInt16LE(need - 2)) { buf = buf.subarray(1); continue; }
      buf = buf.subarray(need);
      const u = units[frame[0] - 1];
      if (!u) continue;
      const addr = frame.readUInt16BE(2), n = frame.readUInt16BE(4);
      let pdu;
      if (fc === 3 || fc === 4) {
        const table = fc === 3 ? u.holding : u.input;
        pdu = Buffer.alloc(2 + 2 * n);
        pdu[0] = fc; pdu[1] = 2 * n;
        for (let i = 0; i < n; i++) pdu.writeUInt16BE(table[addr + i] ?? 0, 2 + 2 * i);
      } else if (fc === 6) {
        u.holding[addr] = n;
        pdu = frame.subarray(1, 6);
      } else if (fc === 16) {
        for (let i = 0; i < n; i++) u.holding[addr + i] = frame.readUInt16BE(7 + 2 * i);
        pdu = frame.subarray(1, 6);
      } else pdu = Buffer.from([fc | 0x80, 1]);
      const answer = Buffer.alloc(pdu.length + 3);
      answer[0] = frame[0];
      pdu.copy(answer, 1);
      answer.writeUInt16LE(crc16(answer.subarray(0, answer.length - 2)), answer.length - 2);
      // The request took its time on the wire already; the answer follows it.
      const now = performance.now();
      const start = Math.max(now, busyUntil);
      busyUntil = start + (need + answer.length) * byteMs + TURNAROUND_MS;
      frames++;
      setTimeout(() => writeSync(fd, answer), busyUntil - now);
    }
  });
  return { frames: () => frames };
}

let stopping = false;
const pct = (a, p) => a[Math.min(a.length - 1, Math.floor(p / 100 * a.length))];

const line = await startSerialLine();
const units = Array.from({ length: CONTROLLERS }, () => {
  const holding = new Uint16Array(1001), input = new Uint16Array(ZONES * 4);
  for (let z = 0; z < ZONES; z++) {
    holding.set([1800, 100, 100, 80, 60, 0], z * 6);
    input.set([0, 1, 1750 + z, 30], z * 4);
  }
  return { holding, input };
});
const served = serveLine(line.a, units);
// socat ends the line when the last opener of a pty closes it (a read then fails with EIO), as
// the host does when it reopens the device after a failed poll: the bench keeps the host's end
// open as well, without reading it.
const holdB = openSync(line.b, 'r+');
const tree = copyTree();
const names = ['EX1', 'HR2', ...Array.from({ length: CONTROLLERS - 2 }, (_, i) => `M${i + 3}`)];
installMachines(tree.tree, names);
const connections = {};
names.forEach((bez, i) => {
  // A pty takes no parity bit; the pacing above counts the 11 bits of 8E1 all the same.
  connections[bez] = { kind: 'modbus-rtu', device: line.b, baud: BAUD, parity: 'N', unit: i + 1, pollMs: POLL_MS,
    timeoutMs: 500 };
});
writeConnections(tree.tree, connections);
const host = await startHost(tree.tree);
const browser = await launchBrowser();
const { page } = await openPanel(browser, host.url);
// Zones 1 to 6 of EX1 are shown: each is changed on its own, at a random moment of the round, so
// that their ages are samples of what a change waits for.
const SHOWN = 6;
const seen = new Array(SHOWN + 1).fill(null);
await page.exposeFunction('__seen', (z, v) => { if (seen[z] && v === seen[z].text) seen[z].done(performance.now()); });
await page.waitForFunction(() => parseFloat(document.querySelector('[data-id="IstWert(1)"]').textContent) > 0,
  null, { timeout: 20000 });
await page.evaluate((n) => {
  for (let z = 1; z <= n; z++) {
    const el = document.querySelector(`[data-id="IstWert(${z})"]`);
    new MutationObserver(() => window.__seen(z, parseFloat(el.textContent).toFixed(1))).observe(el,
      { childList: true, characterData: true, subtree: true });
  }
}, SHOWN);

await new Promise((r) => setTimeout(r, 3000));
const f0 = served.frames(), t0 = performance.now();
const ages = [];
let missed = 0;
const ROUND_GUESS_MS = 8000;  // at least a round of the line, so that the moments spread over it
async function track(zone) {
  let value = 2000 + zone * 50;
  while (performance.now() - t0 < seconds * 1000) {
    await new Promise((r) => setTimeout(r, Math.random() * ROUND_GUESS_MS));
    value = value >= 2000 + zone * 50 + 90 ? 2000 + zone * 50 : value + 1;
    const text = (value / 10).toFixed(1);
    const arrived = new Promise((resolve) => { seen[zone] = { text, done: resolve }; });
    const changed = performance.now();
    units[0].input[(zone - 1) * 4 + 2] = value;
    const at = await Promise.race([arrived, new Promise((r) => setTimeout(() => r(null), 20000))]);
    if (at === null) missed++;
    else ages.push(at - changed);
  }
}
await Promise.all(Array.from({ length: SHOWN }, (_, i) => track(i + 1)));
const elapsed = (performance.now() - t0) / 1000;
const perSecond = (served.frames() - f0) / elapsed;
ages.sort((a, b) => a - b);
if (!ages.length) {
  console.log(`no change was seen within 20 s (${missed} tried)`);
  process.exit(1);
}
console.log(`${CONTROLLERS} controllers x ${ZONES} zones on one line at ${BAUD} baud, poll ${POLL_MS} ms asked, ` +
  `${elapsed.toFixed(0)} s, ${ages.length} changes timed, ${missed} not seen within 20 s`);
console.log(`line: ${perSecond.toFixed(1)} requests/s, a round of all ${CONTROLLERS} machines ` +
  `${(1000 * 3 * CONTROLLERS / perSecond).toFixed(0)} ms`);
console.log(`age of a shown value: p50 ${pct(ages, 50).toFixed(0)} ms, p95 ${pct(ages, 95).toFixed(0)} ms, ` +
  `p99 ${pct(ages, 99).toFixed(0)} ms, max ${ages[ages.length - 1].toFixed(0)} ms`);
await browser.close();
await host.stop();
stopping = true;
closeSync(holdB);
await line.stop();
tree.remove();
process.exit(0);
