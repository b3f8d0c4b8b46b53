// Our own tavrel-sim as the machine: over Modbus TCP, over Modbus RTU on a serial line (a pty pair
// from Debian's socat), and over MQTT through Debian's mosquitto.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyTree, startHost, launchBrowser, openPanel, login, freePort, sel, footerKey, typeSetPoint, auditEntries,
  writeConnections, eventually,
} from './support.mjs';
import { startMosquitto, startTavrelSim, startSerialLine } from './io-support.mjs';
import { openWs } from './wsclient.mjs';

const cleanups = [];
let browser;

after(async () => {
  await browser?.close();
  for (const c of cleanups.reverse()) await c();
});

// What a station is told of the machines' connections: where they are reached and why not
// only when somebody is logged in.
async function machinesSeen(host, user) {
  const call = async (pathName, cookie, body) => {
    const r = await fetch(host.url + pathName, { method: 'POST', body, headers: { Origin: host.url, 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}) } });
    const set = r.headers.getSetCookie()[0];
    return set ? set.split(';')[0] : cookie;
  };
  let cookie = await call('/api/session');
  if (user) cookie = await call('/api/login', cookie, JSON.stringify(user));
  const ws = await openWs({ port: host.port, cookie });
  const m = await ws.waitFor((x) => x.t === 'machines', 5000);
  ws.close();
  return m.items.find((i) => i.designation === 'EX1');
}

// A host whose EX1 is the given connection; a set-point accepted, confirmed, and the loss seen.
async function acceptAndLose(connection, sim) {
  const tree = copyTree();
  cleanups.push(async () => tree.remove());
  writeConnections(tree.tree, { EX1: connection, HR2: { kind: 'sim' } });
  const host = await startHost(tree.tree);
  cleanups.push(() => host.stop());
  const anonymous = await machinesSeen(host);
  assert.ok(!('connection' in anonymous) && !('reason' in anonymous), `nobody logged in: ${JSON.stringify(anonymous)}`);
  assert.ok((await machinesSeen(host, { name: 'service', password: host.password })).connection, 'logged in: where EX1 is reached');
  browser = browser || (await launchBrowser());
  const { context, page } = await openPanel(browser, host.url);
  // The simulated zones heat up from 20 degrees.
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) >= 20,
    'IstWert(1)', { timeout: 10000 });
  assert.equal(await login(page, 'service', host.password), 200);
  await page.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
  await typeSetPoint(page, 1, '155');
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
  const write = await eventually(() => auditEntries(tree.tree).find((e) => e.event === 'set-points' && e.zone === 1),
    'the write confirmed by tavrel-sim', 8000);
  assert.equal(write.new[0], 155);
  assert.ok(!auditEntries(tree.tree).some((e) => e.event === 'set-points-failed'));
  // The simulated controller works with it: the zone is on and heating.
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.trim() === 'Ein', 'Zustand(1)');
  await sim.stop();
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.includes('Keine Verbindung'),
    'Fehler(1)', { timeout: 5000 });
  await page.waitForFunction(() => /Keine Verbindung: EX1/.test(document.querySelector('.Header .ioflag').textContent));
  await context.close();
}

test('tavrel-sim over Modbus TCP', async () => {
  const port = await freePort();
  const sim = await startTavrelSim(['--modbus', `127.0.0.1:${port}`, '--machine', 'EX1']);
  cleanups.push(() => sim.stop());
  await acceptAndLose({ kind: 'modbus-tcp', port, pollMs: 250 }, sim);
});

test('tavrel-sim over Modbus RTU on a serial line', async () => {
  const line = await startSerialLine();
  cleanups.push(() => line.stop());
  // A pty takes no parity bit: both ends 8N1.
  const sim = await startTavrelSim(['--modbus-rtu', line.a, '--parity', 'N', '--machine', 'EX1']);
  cleanups.push(() => sim.stop());
  await acceptAndLose({ kind: 'modbus-rtu', device: line.b, parity: 'N', unit: 1, pollMs: 250 }, sim);
});

test('tavrel-sim over MQTT', async () => {
  const broker = await startMosquitto();
  cleanups.push(async () => { await broker.stop(); broker.remove(); });
  const sim = await startTavrelSim(['--mqtt', `127.0.0.1:${broker.port}`, '--machine', 'EX1']);
  cleanups.push(() => sim.stop());
  await acceptAndLose({ kind: 'mqtt', port: broker.port, prefix: 'tavrel/EX1' }, sim);
});
