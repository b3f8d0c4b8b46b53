// Kill and check: tavrel-host killed (SIGKILL) at random moments while two service stations
// accept set-points on EX1 (tavrel-sim over Modbus TCP, which outlives every kill), save limits
// on EX1 and HR2, raise training faults and acknowledge alarms. After each kill: every success
// a station was told is in the files and on the machine, and nothing a station was told had
// failed is there without its record. TAVREL_KILL_ROUNDS makes it longer (default 3).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { copyTree, freePort, startHost, writeConnections, loginCookie } from './support.mjs';
import { startTavrelSim } from './io-support.mjs';
import { openWs } from './wsclient.mjs';

const rounds = Number(process.env.TAVREL_KILL_ROUNDS || 3);
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// A station: its connection, and its view of the controls as a browser keeps it.
async function station(port, password) {
  const ws = await openWs({ port, cookie: await loginCookie(port, { password }) });
  const view = new Map();
  const seen = ws.messages;
  let applied = 0;
  ws.view = (id) => {
    for (; applied < seen.length; applied++) {
      const m = seen[applied];
      if (m.t === 'snapshot') { view.clear(); for (const c of m.controls) view.set(c.id, { ...c.props }); }
      if (m.t === 'delta') for (const [id, p] of Object.entries(m.changes)) view.set(id, { ...(view.get(id) || {}), ...p });
      if (m.t === 'msgbox') ws.json({ t: 'msgboxOk', id: m.id });  // nobody reads boxes here
    }
    return view.get(id) || {};
  };
  if (!(await ws.waitFor((m) => m.t === 'snapshot', 10000))) throw new Error('no snapshot');
  return ws;
}

const auditLines = (tree) => readFileSync(path.join(tree, 'Host', 'audit.log'), 'utf8').split('\n').filter(Boolean);
function sql(file, query) {
  const out = execFileSync('python3', ['-c', `import sqlite3,json,sys
c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro', uri=True)
print(json.dumps(c.execute(sys.argv[2]).fetchall()))`, file, query], { encoding: 'utf8' });
  return JSON.parse(out);
}
const varOf = (bez, zone) => `Ch1.${bez}_T_heizung<.m${bez}_heiz_s_${zone}>`;

test('killed at random moments, the host never tells a station what the files and the machine do not hold', async (t) => {
  const simPort = await freePort();
  const sim = await startTavrelSim(['--modbus', `127.0.0.1:${simPort}`, '--machine', 'EX1']);
  cleanups.push(() => sim.stop());
  const tree = copyTree();
  cleanups.push(async () => tree.remove());
  writeConnections(tree.tree, { EX1: { kind: 'modbus-tcp', port: simPort, pollMs: 250 }, HR2: { kind: 'sim' } });
  let password = '';
  // What the stations were told, over all rounds.
  const toldAudit = [];                 // audit items sent to the stations
  const limitsTold = new Map();         // "bez/zone" -> { ok: last max told saved, attempts: [max...] }
  const acksTold = new Set();           // alarm ids told acknowledged
  const setPointsTold = new Map();      // EX1 zone -> last value told written
  let counter = 0;

  for (let round = 0; round < rounds; round++) {
    const host = await startHost(tree.tree);
    cleanups.push(() => host.stop());
    if (!password) password = host.password;
    // The machine shows, after the restart, what the last round told (or a later attempt).
    const a = await station(host.port, password);
    const b = await station(host.port, password);
    b.json({ t: 'machine', n: 2 });
    await b.waitFor((m) => m.t === 'snapshot' && b.messages.filter((x) => x.t === 'snapshot').length >= 2, 5000);
    if (round > 0) {
      // The panel shows the controller's values once the host has polled it: each zone gets a
      // few seconds to show an acceptable one, and a wrong one stays wrong.
      const entries = auditLines(tree.tree).map((l) => JSON.parse(l));
      for (const [zone, told] of setPointsTold) {
        if (told.value === undefined) continue;
        const acceptable = (shown) => shown === told.value ||
          entries.some((e) => /^set-points(-applied-late)?$/.test(e.event) && e.zone === zone && e.new[0] === shown) ||
          (told.attempts.includes(shown) && !told.failed.includes(shown));
        let shown;
        for (const until = Date.now() + 5000; Date.now() < until; await sleep(100)) {
          shown = Number(a.view(`SollWert(${(zone - 1) * 6 + 1})`).value);
          if (acceptable(shown)) break;
        }
        assert.ok(acceptable(shown), `EX1 zone ${zone}: the machine shows ${shown}, told ${told.value}`);
      }
    }
    const killAt = Date.now() + 1500 + Math.random() * 3500;
    const act = async (ws, bez, machineZones) => {
      while (Date.now() < killAt && !ws.closed) {
        const zone = machineZones[Math.floor(Math.random() * machineZones.length)];
        const slot = (zone - 1) * 6 + 1;
        const pick = Math.random();
        const n = ++counter;
        if (pick < 0.4 && bez === 'EX1') {
          const value = 100 + (n % 150);
          const key = zone;
          const told = setPointsTold.get(key) || { value: undefined, attempts: [], failed: [] };
          told.attempts.push(value);
          setPointsTold.set(key, told);
          ws.json({ t: 'click', i: slot });
          ws.json({ t: 'keypad', k: 'clear' });
          for (const d of String(value)) ws.json({ t: 'keypad', k: d });
          ws.json({ t: 'keypad', k: 'enter' });
          ws.json({ t: 'footer', k: 10 });
          const before = ws.messages.length;
          const m = await ws.waitFor((x) => x.t === 'audit' && x.item.zone === zone && x.item.new?.[0] === value &&
            /^set-points/.test(x.item.event) && ws.messages.indexOf(x) >= before, 3000);
          if (m?.item.event === 'set-points') told.value = value;
          else if (m) told.failed.push(value);
        } else if (pick < 0.75) {
          const max = 200 + (n % 200);
          const key = `${bez}/${zone}`;
          const told = limitsTold.get(key) || { ok: 250, attempts: [], failed: [] };
          told.attempts.push(max);
          limitsTold.set(key, told);
          ws.json({ t: 'footer', k: 4 });
          ws.json({ t: 'click', i: slot });
          ws.json({ t: 'limits', min: 0, max, level: 1 });
          const before = ws.messages.length;
          const m = await ws.waitFor((x) => x.t === 'audit' && (x.item.event === 'limits' || x.item.event === 'limits-failed') &&
            x.item.new?.max === max && ws.messages.indexOf(x) >= before, 3000);
          if (m?.item.event === 'limits') told.ok = max;
          else if (m) told.failed.push(max);
          ws.json({ t: 'footer', k: 4 });
        } else if (bez === 'HR2') {
          ws.json({ t: 'trainingFault', zone, fault: 2 + (n % 3) });
          await sleep(100);
        } else {
          ws.json({ t: 'ack', all: true });
          const m = await ws.waitFor((x) => x.t === 'audit' && x.item.event === 'alarm-ack' && !acksTold.has(x.item.alarms[0]?.id), 1500);
          if (m) for (const al of m.item.alarms) acksTold.add(al.id);
        }
        for (const m of ws.messages) if (m.t === 'audit' && !toldAudit.includes(m.item)) toldAudit.push(m.item);
        ws.view('');  // answers boxes
      }
    };
    await Promise.all([act(a, 'EX1', [1, 2, 3]), act(b, 'HR2', [1, 2, 3, 4])]);
    host.proc.kill('SIGKILL');
    await new Promise((r) => (host.proc.exitCode !== null || host.proc.signalCode ? r() : host.proc.on('exit', r)));
    a.close();
    b.close();
    for (const ws of [a, b]) for (const m of ws.messages) if (m.t === 'audit' && !toldAudit.includes(m.item)) toldAudit.push(m.item);

    // The trail: every line whole, every entry a station was shown is in it.
    const lines = auditLines(tree.tree);
    const entries = lines.map((l) => JSON.parse(l));
    for (const told of toldAudit)
      assert.ok(entries.some((e) => e.time === told.time && e.event === told.event), `told ${told.event} at ${told.time} is in the trail`);
    // Limits: what was told saved is in the database, or a later attempt that the trail records.
    const mdb = path.join(tree.tree, 'Tavrel', 'Tavrel.mdb');
    for (const [key, told] of limitsTold) {
      const [bez, zone] = key.split('/');
      const [[max]] = sql(mdb, `SELECT Max FROM PRESET_DEFS WHERE machine_type='${bez}' AND var_name='${varOf(bez, zone)}' AND offset_or_bitno=0`);
      const recorded = entries.some((e) => e.event === 'limits' && e.new?.max === max);
      const untold = told.attempts.includes(max) && !told.failed.includes(max);
      assert.ok(max === told.ok || recorded || untold, `${key}: the database holds ${max}, told ${told.ok}`);
    }
    // Acknowledgements told are stored.
    const db = path.join(tree.tree, 'Host', 'history.db');
    for (const id of acksTold) {
      const rows = sql(db, `SELECT acknowledged_by FROM alarms WHERE id=${Number(id)}`);
      assert.ok(rows.length === 1 && rows[0][0], `alarm ${id} was told acknowledged and is stored so`);
    }
  }
  const saved = [...limitsTold.values()].filter((l) => l.ok !== 250).length;
  t.diagnostic(`${rounds} kills; told: ${toldAudit.length} audit entries, ${saved} rows with limits saved, ` +
    `${[...setPointsTold.values()].filter((v) => v.value !== undefined).length} zones written, ${acksTold.size} alarms acknowledged`);
  assert.ok(toldAudit.some((e) => e.event === 'limits'), 'the loop saved limits');
});
