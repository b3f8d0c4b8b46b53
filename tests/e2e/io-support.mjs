// The process connections' outside world for the browser tests: Debian's pymodbus as a Modbus
// TCP controller, Debian's mosquitto as broker (with its command-line clients as the
// controller), and our own tavrel-sim, each on a free loopback port and stopped after.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { binDir, copyTree, eventually, freePort, startHost, writeConnections } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PYTHON = '/usr/bin/python3';  // Debian's, which has python3-pymodbus

export async function waitForPort(port, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function started(proc, name) {
  let out = '', err = '';
  proc.stdout?.on('data', (d) => { out += d; });
  proc.stderr?.on('data', (d) => { err += d; });
  return {
    proc,
    output: () => out,
    errors: () => err,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      await new Promise((r) => { proc.on('exit', r); setTimeout(() => { proc.kill('SIGKILL'); r(); }, 3000); });
    },
    describe: () => `${name}:\n${out}\n${err}`,
  };
}

// Calls fn with each whole line a process writes to the stream.
function eachLine(stream, fn) {
  let buf = '';
  stream.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      fn(line);
    }
  });
}

// The pymodbus controller (fixtures/modbus_controller.py); `command` talks to its stdin.
export async function startPymodbus(port) {
  port = port || (await freePort());
  const proc = spawn(PYTHON, [path.join(here, 'fixtures', 'modbus_controller.py'), '--port', String(port)],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const s = started(proc, 'pymodbus');
  const waiting = [];
  eachLine(proc.stdout, (line) => {
    if (line !== 'ready') waiting.shift()?.(JSON.parse(line));
  });
  await waitForPort(port);
  s.port = port;
  s.command = (c) => new Promise((resolve) => { waiting.push(resolve); proc.stdin.write(JSON.stringify(c) + '\n'); });
  s.holding = async (address, count) => (await s.command({ get: 'hr', address, count })).values;
  s.setInput = (address, values) => s.command({ set: 'ir', address, values });
  return s;
}

export async function startMosquitto(port) {
  port = port || (await freePort());
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-mqtt-'));
  const conf = path.join(dir, 'mosquitto.conf');
  writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
  const proc = spawn('/usr/sbin/mosquitto', ['-c', conf], { stdio: ['ignore', 'pipe', 'pipe'] });
  const s = started(proc, 'mosquitto');
  await waitForPort(port);
  s.port = port;
  const stop = s.stop;
  s.stop = async () => { await stop(); };
  s.remove = () => rmSync(dir, { recursive: true, force: true });
  return s;
}

export function mqttPublish(port, topic, message, { retain = false } = {}) {
  return new Promise((resolve, reject) => {
    const args = ['-h', '127.0.0.1', '-p', String(port), '-q', '1', '-t', topic, '-m', message];
    if (retain) args.push('-r');
    const p = spawn('/usr/bin/mosquitto_pub', args, { stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`mosquitto_pub ${code}`))));
  });
}

// Collects every message of the topics (a filter) with its topic, until stop(). The payload
// comes as hex, so that an empty message (a withdrawn retained one) reads as '' (with -v
// mosquitto_sub prints it as "(null)"). A subscriber never keeps the test file running: it
// holds no reference on node's loop and goes with the process.
const subscribers = new Set();
process.on('exit', () => { for (const p of subscribers) p.kill('SIGKILL'); });

// `extra`: more mosquitto_sub arguments (a broker's TLS files).
export async function mqttSubscribe(port, filter, extra = []) {
  const proc = spawn('/usr/bin/mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), ...extra, '-q', '1', '-F', '%t %x', '-t', filter],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  subscribers.add(proc);
  proc.on('exit', () => subscribers.delete(proc));
  proc.unref();
  proc.stdout.unref();
  proc.stderr.unref();
  const messages = [];
  eachLine(proc.stdout, (line) => {
    const sp = line.lastIndexOf(' ');
    messages.push({ topic: line.slice(0, sp), payload: Buffer.from(line.slice(sp + 1), 'hex').toString() });
  });
  await new Promise((r) => setTimeout(r, 300));  // subscribed
  return { messages, stop: () => { proc.kill('SIGTERM'); } };
}

export async function startTavrelSim(args) {
  const proc = spawn(path.join(binDir, 'tavrel-sim'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const s = started(proc, 'tavrel-sim');
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(s.describe())), 10000);
    proc.on('exit', () => { clearTimeout(t); reject(new Error(s.describe())); });
    const check = () => (/tavrel-sim: machine/.test(s.output()) ? (clearTimeout(t), resolve()) : setTimeout(check, 20));
    check();
  });
  return s;
}

// A pty pair from Debian's socat: a serial line whose two ends are /tmp files (`a`, `b`).
export async function startSerialLine() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-line-'));
  const a = path.join(dir, 'a'), b = path.join(dir, 'b');
  const proc = spawn('/usr/bin/socat', [`pty,raw,echo=0,link=${a}`, `pty,raw,echo=0,link=${b}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const s = started(proc, 'socat');
  await eventually(() => existsSync(a) && existsSync(b), 'socat made its pty pair');
  const stop = s.stop;
  return Object.assign(s, { a, b, stop: async () => { await stop(); rmSync(dir, { recursive: true, force: true }); } });
}

// pymodbus controllers (fixtures/modbus_units.py) with the given unit ids: on a serial device
// (`serial`), or on a free TCP port with Modbus TCP or RTU framing (`rtu`); with `takes`
// ('edge' or 'reset') they take their set-points at the change marker's rising edge.
// `maxRegisters`: reads of more are refused (exception 03), as a small device does.
export async function startUnits({ serial, rtu = false, units = [1], takes, maxRegisters } = {}) {
  const args = [path.join(here, 'fixtures', 'modbus_units.py'), '--units', units.join(',')];
  if (takes) args.push('--takes', takes);
  if (maxRegisters) args.push('--max-registers', String(maxRegisters));
  let port;
  if (serial) args.push('--serial', serial);
  else {
    port = await freePort();
    args.push('--port', String(port));
    if (rtu) args.push('--rtu');
  }
  const proc = spawn(PYTHON, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const s = started(proc, 'pymodbus units');
  const waiting = [];
  let buf = '', ready = false;
  proc.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (line === 'ready') { ready = true; continue; }
      waiting.shift()?.(JSON.parse(line));
    }
  });
  if (port) await waitForPort(port);
  await eventually(() => ready || proc.exitCode !== null, 'pymodbus ready', 10000);
  if (proc.exitCode !== null) throw new Error(s.describe());
  s.port = port;
  s.command = (c) => new Promise((resolve) => { waiting.push(resolve); proc.stdin.write(JSON.stringify(c) + '\n'); });
  s.holding = async (unit, address, count) => (await s.command({ get: 'hr', unit, address, count })).values;
  s.set = (table, unit, address, values) => s.command({ set: table, unit, address, values });
  s.busy = (unit, n, code = 6) => s.command({ busy: n, unit, code });
  s.silent = (unit, n) => s.command({ silent: n, unit });
  s.faults = async (unit) => (await s.command({ requests: unit })).faults;
  s.requests = async (unit) => (await s.command({ requests: unit })).count;
  s.delay = (unit, ms) => s.command({ delay: ms, unit });
  s.times = async (unit) => (await s.command({ times: unit })).times;
  s.taken = async (unit) => (await s.command({ taken: unit })).takes;
  return s;
}

// Makes the tree's installation have these machines (for tests and benches with more than
// the tree's own), so that the connections file may name them.
export function installMachines(tree, names) {
  const file = path.join(tree, 'Tavrel', 'variables.json');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  doc.variables['parameter<.maschinenanzahl>'] = names.length;
  names.forEach((bez, i) => { doc.variables[`parameter<.maschinenbez_${i + 1}>`] = bez; });
  writeFileSync(file, JSON.stringify(doc, null, 2));
}

// A host over a copy of the tree with these machines, stopped (and its peers with it) by `cleanup`,
// a list the test file runs backwards when it ends.
export async function hostOverPeers(cleanup, machines, peers) {
  const tree = copyTree();
  writeConnections(tree.tree, machines);
  const host = await startHost(tree.tree);
  cleanup.push(async () => { await host.stop(); tree.remove(); });
  for (const p of peers) cleanup.push(() => p.stop());
  return { tree, host };
}
