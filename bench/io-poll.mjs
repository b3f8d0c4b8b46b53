// The poll path under load: 24 machines x 24 zones, each a Modbus TCP server on loopback,
// polled by one tavrel-host at 250 ms. Prints the host's CPU per machine and the time from a
// register change to the browser's diff that shows it (p50, p95, p99; target p99 below one
// poll interval + 20 ms). Run after a build: node bench/io-poll.mjs [--seconds 30]
//
// The servers are plain Modbus TCP (function codes 3, 4, 6, 16) written here, so that the
// bench controls the instant of every register change; every zone's actual value changes
// every 500 ms (as a controller publishes), and zone 1 of EX1 is the one timed.
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { copyTree, startHost, launchBrowser, openPanel, freePort, writeConnections } from '../tests/e2e/support.mjs';
import { installMachines } from '../tests/e2e/io-support.mjs';

const MACHINES = 24, ZONES = 24, POLL_MS = 250;
const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1]) || 30;

function modbusServer(port) {
  const holding = new Uint16Array(1001), input = new Uint16Array(ZONES * 4);
  for (let z = 0; z < ZONES; z++) {
    holding.set([1800, 100, 100, 80, 60, 0], z * 6);
    input.set([0, 1, 1750 + z, 30], z * 4);
  }
  const server = createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.setNoDelay(true);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 7 && buf.length >= 6 + buf.readUInt16BE(4)) {
        const len = buf.readUInt16BE(4), frame = buf.subarray(0, 6 + len);
        buf = buf.subarray(6 + len);
        const tid = frame.readUInt16BE(0), unit = frame[6], fc = frame[7];
        const addr = frame.readUInt16BE(8), n = frame.readUInt16BE(10);
        let pdu;
        if (fc === 3 || fc === 4) {
          const table = fc === 3 ? holding : input;
          if (addr + n > table.length) pdu = Buffer.from([fc | 0x80, 2]);
          else {
            pdu = Buffer.alloc(2 + 2 * n);
            pdu[0] = fc; pdu[1] = 2 * n;
            for (let i = 0; i < n; i++) pdu.writeUInt16BE(table[addr + i], 2 + 2 * i);
          }
        } else if (fc === 6) {
          holding[addr] = n;
          pdu = frame.subarray(7, 12);
        } else if (fc === 16) {
          for (let i = 0; i < n; i++) holding[addr + i] = frame.readUInt16BE(13 + 2 * i);
          pdu = frame.subarray(7, 12);
        } else pdu = Buffer.from([fc | 0x80, 1]);
        const head = Buffer.alloc(7);
        head.writeUInt16BE(tid, 0); head.writeUInt16BE(0, 2); head.writeUInt16BE(pdu.length + 1, 4); head[6] = unit;
        sock.write(Buffer.concat([head, pdu]));
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({ server, holding, input })));
}

function cpuTicks(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime + stime, clock ticks (100 per second)
}

const pct = (a, p) => a[Math.min(a.length - 1, Math.floor(p / 100 * a.length))];

const tree = copyTree();
const names = ['EX1', 'HR2', ...Array.from({ length: MACHINES - 2 }, (_, i) => `M${i + 3}`)];
const servers = [];
const connections = {};
for (const name of names) {
  const port = await freePort();
  servers.push(await modbusServer(port));
  connections[name] = { kind: 'modbus-tcp', port, pollMs: POLL_MS };
}
installMachines(tree.tree, names);
writeConnections(tree.tree, connections);
const host = await startHost(tree.tree);
const browser = await launchBrowser();
let seen = null;
const { page } = await openPanel(browser, host.url);
await page.exposeFunction('__seen', (v) => { if (seen && v === seen.text) seen.done(performance.now()); });
await page.waitForFunction(() => parseFloat(document.querySelector('[data-id="IstWert(1)"]').textContent) > 0,
  null, { timeout: 10000 });

// Watch the actual value label of zone 1: the diff that changes it is what the operator sees.
await page.evaluate(() => {
  const el = document.querySelector('[data-id="IstWert(1)"]');
  new MutationObserver(() => window.__seen(parseFloat(el.textContent).toFixed(1))).observe(el,
    { childList: true, characterData: true, subtree: true });
});

// Background load: every zone of every machine moves every 500 ms.
let tick = 0;
const load = setInterval(() => {
  tick++;
  servers.forEach((s, m) => {
    for (let z = 0; z < ZONES; z++) if (!(m === 0 && z === 0)) s.input[z * 4 + 2] = 1750 + ((z + tick) % 50);
  });
}, 500);

await new Promise((r) => setTimeout(r, 2000));
const t0cpu = cpuTicks(host.proc.pid), t0 = performance.now();
const latencies = [];
let value = 2000;
while (performance.now() - t0 < seconds * 1000) {
  value = value >= 2490 ? 2000 : value + 1;
  const text = (value / 10).toFixed(1);
  const arrived = new Promise((resolve) => { seen = { text, done: resolve }; });
  const changed = performance.now();
  servers[0].input[2] = value;
  const at = await Promise.race([arrived, new Promise((r) => setTimeout(() => r(null), 3000))]);
  if (at === null) { console.error(`no diff for ${text}`); continue; }
  latencies.push(at - changed);
  await new Promise((r) => setTimeout(r, 50 + Math.random() * POLL_MS));  // a random phase against the poll
}
const elapsed = (performance.now() - t0) / 1000, cpu = (cpuTicks(host.proc.pid) - t0cpu) / 100;
clearInterval(load);
latencies.sort((a, b) => a - b);
console.log(`machines ${MACHINES} x zones ${ZONES}, poll ${POLL_MS} ms, ${elapsed.toFixed(0)} s, ${latencies.length} changes timed`);
console.log(`host CPU: ${(100 * cpu / elapsed).toFixed(1)} % of one core in all, ${(100 * cpu / elapsed / MACHINES).toFixed(2)} % per machine`);
console.log(`register change -> browser diff: p50 ${pct(latencies, 50).toFixed(0)} ms, p95 ${pct(latencies, 95).toFixed(0)} ms, ` +
  `p99 ${pct(latencies, 99).toFixed(0)} ms, max ${latencies[latencies.length - 1].toFixed(0)} ms ` +
  `(target p99 < ${POLL_MS + 20} ms)`);
await browser.close();
await host.stop();
for (const s of servers) s.server.close();
tree.remove();
process.exit(0);
