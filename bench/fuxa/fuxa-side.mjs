#!/usr/bin/env node
// Tavrel and FUXA side by side, in one run, under the same load: the same Modbus TCP device (24
// zones, every actual value changing every 500 ms at known instants), the same steps of
// clients that read every message, one writer that sets zone 1's set-point every 0.85 s and
// observers that time it until they show it. Tavrel is measured by build/bin/tavrel-load;
// FUXA (installed outside the repo, see bench/README.md) by this program, with the same
// windows. The runs of the two are interleaved, and the figures of each are given per run and
// as medians over the runs.
import { spawn, execFileSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { createServer } from 'node:net';
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, mkdirSync, rmSync, existsSync, openSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { Device, Zones, nowMs } from './modbus-device.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

const usage = `usage: node bench/fuxa/fuxa-side.mjs --fuxa DIR [--steps 10,200,1000] [--seconds 10] [--settle 3]
                 [--write-every 0.85] [--observers 8] [--runs 3] [--poll 1000] [--arrive 400] [--websocket] [--workers 4]
                 [--only fuxa|tavrel] [--tavrel-load FILE] [--out FILE.json] [--table FILE.json]
  DIR: the folder FUXA was installed into (it holds node_modules/@frangoteam/fuxa)
  --websocket: FUXA's clients open a WebSocket at once (its web client long-polls first)
  --table: print the medians of the runs an earlier --out saved, and nothing else`;

function parseArgs(argv) {
  const o = { steps: [10, 200, 1000], seconds: 10, settle: 3, writeEvery: 0.85, observers: 8, runs: 3, poll: 1000,
    workers: 4, arrive: 400, websocket: false, only: '', tavrelLoad: join(repo, 'build', 'bin', 'tavrel-load'), out: '', fuxa: '' };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const v = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--fuxa') o.fuxa = resolve(v());
    else if (a === '--steps') o.steps = v().split(',').map(Number).sort((x, y) => x - y);
    else if (a === '--seconds') o.seconds = Number(v());
    else if (a === '--settle') o.settle = Number(v());
    else if (a === '--write-every') o.writeEvery = Math.max(0.05, Number(v()));
    else if (a === '--observers') o.observers = Math.max(1, Number(v()));
    else if (a === '--runs') o.runs = Math.max(1, Number(v()));
    else if (a === '--poll') o.poll = Math.max(10, Number(v()));
    else if (a === '--workers') o.workers = Math.max(1, Number(v()));
    else if (a === '--arrive') o.arrive = Math.max(1, Number(v()));
    else if (a === '--websocket') o.websocket = true;
    else if (a === '--only') o.only = v();
    else if (a === '--tavrel-load') o.tavrelLoad = resolve(v());
    else if (a === '--out') o.out = resolve(v());
    else if (a === '--table') o.table = resolve(v());
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.table && o.only !== 'tavrel' && !existsSync(join(o.fuxa, 'node_modules', '@frangoteam', 'fuxa', 'main.js')))
    throw new Error('--fuxa DIR: no node_modules/@frangoteam/fuxa/main.js there');
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(v, p) {
  if (!v.length) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * (s.length - 1) + 0.5))];
}
const median = (v) => percentile(v, 50);

// --- the processes of a server, from /proc ----------------------------------------------------

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function procStat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / ticks };
  } catch {
    return null;
  }
}

// The process and every descendant: a server's CPU and memory are those of all its processes.
function tree(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const st = procStat(d);
    if (st) parent.set(Number(d), st.ppid);
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) for (const [p, pp] of parent) if (pp === all[i]) all.push(p);
  return all;
}
const cpuSeconds = (pid) => tree(pid).reduce((t, p) => t + (procStat(p)?.cpu || 0), 0);
function rssMB(pid) {
  let kb = 0;
  for (const p of tree(pid)) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb / 1024;
}

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const uptime = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// --- FUXA's project: the device with the tags of all 24 zones, a view of the first page ---------

const deviceId = 'd_ex1';
const tagId = (z, what) => `t_z${z}_${what}`;
const pvId = (z) => tagId(z, 'pv');
const spId = (z) => tagId(z, 'sp1');
const PageZones = 6;  // a Tavrel page shows six zones, and so does the FUXA view

function project(port, poll) {
  const tags = {};
  const items = {};
  // Addresses count from 1 in FUXA's device settings; 300000 input and 400000 holding registers.
  const tag = (z, what, memaddress, offset, divisor, daq) => {
    tags[tagId(z, what)] = { id: tagId(z, what), name: `Zone ${z} ${what}`, type: 'Int16', memaddress,
      address: String(offset + 1), divisor, daq: { enabled: daq, changed: daq, interval: 60, restored: false } };
  };
  for (let z = 1; z <= Zones; z++) {
    const ir = (z - 1) * 4, hr = (z - 1) * 6;
    tag(z, 'state', '300000', ir, undefined, false);
    tag(z, 'fault', '300000', ir + 1, undefined, false);
    tag(z, 'pv', '300000', ir + 2, 10, true);  // the actual values are kept in FUXA's history, as in Tavrel's
    tag(z, 'y', '300000', ir + 3, undefined, false);
    for (let s = 1; s <= 6; s++) tag(z, `sp${s}`, '400000', hr + s - 1, s === 1 ? 10 : undefined, false);
  }
  // What a Tavrel page shows of a zone: state, fault, actual value (and its bar), output, six set-points.
  let svg = '<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="800">';
  const gauge = (id, type, label, variableId, x, y) => {
    items[id] = { id, type, name: id, label, property: { variableId, variableSrc: deviceId, ranges: [], events: [], actions: [] } };
    svg += type === 'svg-ext-html_input'
      ? `<g id="${id}" type="${type}"><foreignObject x="${x}" y="${y}" width="90" height="28"><div/></foreignObject></g>`
      : `<g id="${id}" type="${type}"><text x="${x}" y="${y + 20}">#.#</text></g>`;
  };
  for (let z = 1; z <= PageZones; z++) {
    const x = 20 + ((z - 1) % 2) * 630, y = 100 + Math.floor((z - 1) / 2) * 230;
    gauge(`HXV_z${z}_state`, 'svg-ext-value', 'Value', tagId(z, 'state'), x, y);
    gauge(`HXV_z${z}_fault`, 'svg-ext-value', 'Value', tagId(z, 'fault'), x + 150, y);
    gauge(`HXV_z${z}_pv`, 'svg-ext-value', 'Value', pvId(z), x, y + 40);
    gauge(`HXB_z${z}_bar`, 'svg-ext-gauge_progress', 'GaugeProgress', pvId(z), x + 150, y + 40);
    gauge(`HXV_z${z}_y`, 'svg-ext-value', 'Value', tagId(z, 'y'), x, y + 80);
    for (let s = 1; s <= 6; s++)
      gauge(`HXI_z${z}_sp${s}`, 'svg-ext-html_input', 'HtmlInput', tagId(z, `sp${s}`), x + ((s - 1) % 3) * 100, y + 120 + Math.floor((s - 1) / 3) * 40);
  }
  svg += '</svg>';
  return {
    version: '1.01', name: 'EX1 heating zones',
    server: { id: '0', name: 'FUXA Server', type: 'FuxaServer', property: {} },
    devices: {
      [deviceId]: { id: deviceId, name: 'EX1', type: 'ModbusTCP', enabled: true, polling: poll,
        property: { address: `127.0.0.1:${port}`, port: null, slot: null, rack: null, slaveid: '1', connectionOption: 'TcpPort' },
        tags },
    },
    hmi: {
      layout: { start: 'v_zones', navigation: { mode: 'over', type: 'block', items: [] }, header: {}, autoresize: false, showdev: false },
      views: [{ id: 'v_zones', name: 'Zones 1-6', type: 'svg', profile: { width: 1280, height: 800, bkcolor: '#ffffffff', margin: 0 },
        items, variables: {}, svgcontent: svg }],
    },
    texts: [], alarms: [], notifications: [], scripts: [], reports: [], charts: [], graphs: [],
  };
}

// The clients' socket.io-client comes from bench/fuxa/node_modules (npm install --prefix bench/fuxa).
const clientFrom = () => {
  if (!existsSync(join(here, 'node_modules', 'socket.io-client'))) throw new Error('no socket.io-client: npm install --prefix bench/fuxa');
  return join(here, 'fuxa-side.mjs');
};

// --- one FUXA run ------------------------------------------------------------------------------

async function startFuxa(o, devicePort) {
  const dir = mkdtempSync(join(tmpdir(), 'fuxa-side-'));
  mkdirSync(join(dir, '_appdata'));
  const app = join(o.fuxa, 'node_modules', '@frangoteam', 'fuxa');
  const port = await freePort();
  // FUXA's own settings, with the web server on loopback only and no cap on API calls per address
  // (every client here comes from 127.0.0.1).
  writeFileSync(join(dir, '_appdata', 'settings.js'),
    `module.exports = Object.assign({}, require(${JSON.stringify(join(app, 'settings.default.js'))}), ` +
    `{ uiHost: '127.0.0.1', uiPort: ${port}, apiRateLimitMax: 1000000 });\n`);
  const log = openSync(join(dir, 'fuxa.log'), 'w');
  const child = spawn(process.execPath, [join(app, 'main.js'), '--userDir', dir, '--port', String(port)],
    { cwd: dir, stdio: ['ignore', log, log] });
  closeSync(log);
  const base = `http://127.0.0.1:${port}`;
  const until = Date.now() + 60000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`FUXA exited (${child.exitCode}), see ${dir}/fuxa.log`);
    try {
      if ((await fetch(`${base}/api/version`)).ok) break;
    } catch {}
    if (Date.now() > until) throw new Error(`FUXA did not answer within 60 s, see ${dir}/fuxa.log`);
    await sleep(200);
  }
  const r = await fetch(`${base}/api/project`, { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify(project(devicePort, o.poll)) });
  if (!r.ok) throw new Error(`FUXA refused the project: ${r.status} ${await r.text()}`);
  // As a host that has read its machine before the first station comes: one client waits for
  // a value of zone 1 before any is timed.
  const { io } = createRequire(clientFrom(o))('socket.io-client');
  const probe = io(base, { path: '/socket.io', forceNew: true });
  const read = await new Promise((res) => {
    const give = setTimeout(() => res(false), 30000);
    probe.emit('device-tags-subscribe', { tagsId: [pvId(1)], sendLastValue: true });
    probe.on('device-values', (m) => {
      if (m?.id === deviceId && m.values?.some((v) => v.id === pvId(1) && typeof v.value === 'number')) {
        clearTimeout(give);
        res(true);
      }
    });
  });
  probe.close();
  if (!read) throw new Error(`FUXA did not read the device within 30 s, see ${dir}/fuxa.log`);
  return { child, dir, base };
}

async function stopFuxa(f) {
  if (f.child.exitCode === null) {
    f.child.kill('SIGTERM');
    for (let i = 0; i < 50 && f.child.exitCode === null; i++) await sleep(100);
    if (f.child.exitCode === null) f.child.kill('SIGKILL');
  }
  if (process.env.FUXA_SIDE_KEEP) console.log(`FUXA's folder kept: ${f.dir}`);  // its log and database
  else rmSync(f.dir, { recursive: true, force: true });
}

async function runFuxa(o) {
  const device = new Device();
  const devicePort = await device.listen();
  const f = await startFuxa(o, devicePort);
  const pid = f.child.pid;
  const workers = [];
  const replies = new Map();
  for (let i = 0; i < o.workers; i++) {
    const w = new Worker(join(here, 'fuxa-clients.mjs'), { workerData: { base: f.base, observers: o.observers,
      writeEvery: o.writeEvery, deviceId, pvTag: pvId(1), spTag: spId(1), clientFrom: clientFrom(o), websocket: o.websocket } });
    w.on('message', (m) => replies.get(w)?.(m));
    w.on('error', (e) => console.error('fuxa-side: a client worker failed:', e));
    workers.push(w);
  }
  const ask = (m, t) => Promise.all(workers.map((w) => new Promise((res) => {
    replies.set(w, (r) => r.t === t && res(r));
    w.postMessage(m);
  })));
  const tell = (m) => workers.forEach((w) => w.postMessage(m));
  // The writer and its observers in the first worker, the others spread over all of them.
  const workerOf = (n) => (n <= 1 + o.observers ? 0 : n % workers.length);

  async function window(writing) {
    if (writing) {
      tell({ t: 'writing', on: true });
      await sleep(1000);  // the first accepts are not yet part of it
    }
    tell({ t: 'window', on: true });
    const cpu0 = cpuSeconds(pid), t0 = nowMs();
    await sleep(o.seconds * 1000);
    const parts = await ask({ t: 'window', on: false }, 'window');
    const elapsed = (nowMs() - t0) / 1000;
    const cpu = ((cpuSeconds(pid) - cpu0) / elapsed) * 100;
    if (writing) tell({ t: 'writing', on: false });
    const sum = (k) => parts.reduce((t, p) => t + p[k], 0);
    const ages = [];
    for (const p of parts) for (const [tenths, at] of p.shown) {
      const set = device.setAt(tenths);
      if (set !== undefined) ages.push(at - set);
    }
    return { elapsed, cpu, bytes: sum('bytes'), messages: sum('messages'), watchers: Math.max(1, sum('watchers')),
      accepts: parts.flatMap((p) => p.accepts), ages, lost: sum('lost'), stalled: sum('maxStalled') };
  }

  const rows = [];
  let made = 0;
  try {
    for (const step of o.steps) {
      // Browsers do not all arrive in the same millisecond: as many every 50 ms as --arrive asks
      // (by default 20, as tavrel-load lets them in).
      let due = 0;
      while (made < step) {
        const batch = new Map();
        due += o.arrive * 0.05;
        for (; due >= 1 && made < step; due--) {
          const n = ++made;
          if (!batch.has(workerOf(n))) batch.set(workerOf(n), []);
          batch.get(workerOf(n)).push(n);
        }
        for (const [wi, numbers] of batch) workers[wi].postMessage({ t: 'open', numbers });
        await sleep(50);
      }
      const screens = [];
      let st;
      const until = nowMs() + 60000;
      for (;;) {
        st = await ask({ t: 'status' }, 'status');
        for (const s of st) screens.push(...s.screens);
        const done = st.reduce((t, s) => t + s.everOpen, 0);
        if (done >= made || nowMs() > until) break;
        await sleep(100);
      }
      await sleep(o.settle * 1000);
      const watch = await window(false);
      const write = await window(true);
      st = await ask({ t: 'status' }, 'status');
      for (const s of st) screens.push(...s.screens);  // those that came late, after retries, too
      const open = st.reduce((t, s) => t + s.open, 0);
      const refused = made - open;  // never showed a screen within 60 s, or dropped and not back
      const reasons = {};
      for (const s of st) for (const [k, v] of Object.entries(s.reasons)) reasons[k] = (reasons[k] || 0) + v;
      if (Object.keys(reasons).length) console.log(`       not connected or dropped: ${JSON.stringify(reasons)}`);
      rows.push({
        clients: step, connected: open, refused, cpu: watch.cpu, cpuWrite: write.cpu, rss: rssMB(pid),
        bytes: watch.bytes / watch.elapsed / watch.watchers, msgs: watch.messages / watch.elapsed / watch.watchers,
        accP50: percentile(write.accepts, 50), accP99: percentile(write.accepts, 99),
        ageP50: percentile([...watch.ages, ...write.ages], 50), ageP99: percentile([...watch.ages, ...write.ages], 99),
        scrP50: percentile(screens, 50), scrP99: percentile(screens, 99), lost: write.lost,
        stalled: Math.max(watch.stalled, write.stalled), accepts: write.accepts.length,
      });
      printRow('FUXA', rows.at(-1));
    }
  } finally {
    await ask({ t: 'close' }, 'closed');
    await Promise.all(workers.map((w) => w.terminate()));
    await stopFuxa(f);
    await device.close();
  }
  return rows;
}

// --- one Tavrel run: tavrel-load with the same steps and windows --------------------------------

function runTavrel(o) {
  return new Promise((res, rej) => {
    const args = ['--steps', o.steps.join(','), '--seconds', String(o.seconds), '--settle', String(o.settle),
      '--write-every', String(o.writeEvery), '--observers', String(o.observers)];
    const p = spawn(o.tavrelLoad, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    const rows = [];
    p.stdout.on('data', (d) => {
      text += d;
      let nl;
      while ((nl = text.indexOf('\n')) >= 0) {
        const line = text.slice(0, nl).trim();
        text = text.slice(nl + 1);
        const f = line.split(/\s+/).map(Number);
        if (f.length !== 16 || f.some(Number.isNaN)) continue;
        const [clients, connected, refused, cpu, cpuWrite, rss, bytes, msgs, accP50, accP99, ageP50, ageP99, scrP50, scrP99, lost, stalled] = f;
        rows.push({ clients, connected, refused, cpu, cpuWrite, rss, bytes, msgs, accP50, accP99, ageP50, ageP99, scrP50, scrP99, lost, stalled });
        printRow('Tavrel', rows.at(-1));
      }
    });
    p.on('error', rej);
    p.on('exit', (code) => (code === 0 ? res(rows) : rej(new Error(`tavrel-load exited with ${code}`))));
  });
}

// --- output ------------------------------------------------------------------------------------

const cols = [['clients', 0], ['connected', 0], ['refused', 0], ['cpu', 2], ['cpuWrite', 2], ['rss', 1], ['bytes', 0],
  ['msgs', 2], ['accP50', 1], ['accP99', 1], ['ageP50', 0], ['ageP99', 0], ['scrP50', 0], ['scrP99', 0], ['lost', 0], ['stalled', 0]];
const heads = ['clients', 'connected', 'refused', 'CPU%', 'CPU%wr', 'RSS MB', 'B/cl/s', 'msg/cl/s', 'acc p50', 'acc p99',
  'age p50', 'age p99', 'scr p50', 'scr p99', 'lost', 'stalled'];

function printRow(who, r) {
  console.log(`${who.padEnd(7)}${cols.map(([k, d], i) => r[k].toFixed(d).padStart(Math.max(8, heads[i].length + 1))).join('')}`);
}

function printMedians(results, o) {
  console.log(`\nMedians over ${o.runs} runs (the runs interleaved), a write every ${o.writeEvery} s; lost: per run:\n`);
  console.log('| clients | product | connected | CPU % | CPU % with writes | RSS MB | B/client/s | msg/client/s | accept → other p50 / p99 | value age p50 / p99 | first screen p50 / p99 | lost |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const step of o.steps) for (const who of ['Tavrel', 'FUXA']) {
    const rs = results.filter((x) => x.who === who).map((x) => x.rows.find((r) => r.clients === step)).filter(Boolean);
    if (!rs.length) continue;
    const m = (k, d) => Number(median(rs.map((r) => r[k])).toFixed(d)).toLocaleString('en', { minimumFractionDigits: d });
    console.log(`| ${step.toLocaleString('en')} | ${who} | ${m('connected', 0)} | ${m('cpu', 2)} | ${m('cpuWrite', 2)} | ${m('rss', 1)} | ` +
      `${m('bytes', 0)} | ${m('msgs', 1)} | ${m('accP50', 1)} / ${m('accP99', 1)} ms | ${m('ageP50', 0)} / ${m('ageP99', 0)} ms | ` +
      `${m('scrP50', 0)} / ${m('scrP99', 0)} ms | ${rs.map((r) => r.lost).join(', ')} |`);
  }
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv);
  } catch (e) {
    console.error(`fuxa-side: ${e.message}\n${usage}`);
    process.exit(2);
  }
  if (o.table) {
    const saved = JSON.parse(readFileSync(o.table, 'utf8'));
    return printMedians(saved.results, saved.options);
  }
  console.log(`${Zones} zones on a Modbus TCP device, every actual value moving every 500 ms; steps ${o.steps.join(', ')}; ` +
    `windows of ${o.seconds} s; a write every ${o.writeEvery} s, ${o.observers} observers; FUXA polls every ${o.poll} ms, ` +
    `its clients arrive ${o.arrive} a second${o.websocket ? ' and open a WebSocket at once' : ''}`);
  console.log(`${''.padEnd(7)}${heads.map((h) => h.padStart(Math.max(8, h.length + 1))).join('')}`);
  const results = [];
  const order = o.only ? [o.only] : ['tavrel', 'fuxa'];
  for (let run = 1; run <= o.runs; run++) {
    // Every other run starts with the other product, so that neither always has the quieter minutes.
    const now = run % 2 || order.length < 2 ? order : [...order].reverse();
    for (const who of now) {
      const load = uptime();
      console.log(`run ${run}, ${who === 'fuxa' ? 'FUXA' : 'Tavrel'}, ${new Date().toISOString()}, load average ${load}`);
      const rows = who === 'fuxa' ? await runFuxa(o) : await runTavrel(o);
      results.push({ who: who === 'fuxa' ? 'FUXA' : 'Tavrel', run, at: new Date().toISOString(), load, rows });
    }
  }
  printMedians(results, o);
  if (o.out) writeFileSync(o.out, JSON.stringify({ options: o, results }, null, 2));
}

main().catch((e) => {
  console.error(`fuxa-side: ${e.stack || e}`);
  process.exit(1);
});
