// The host over damaged, deleted and unwritable history files, through its own client
// protocol: the panel always comes up, what became of the file is a host alarm and an entry in
// the error list, and an acknowledgement the history cannot store is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync, truncateSync, statSync, chmodSync } from 'node:fs';
import path from 'node:path';
import { copyTree, startHost, loginCookie } from './support.mjs';
import { openWs } from './wsclient.mjs';


// A station logged in as the service user of a first start, its WebSocket open.
async function serviceStation(host, password = host.password) {
  const ws = await openWs({ port: host.port, cookie: await loginCookie(host.port, { password }) });
  assert.ok(await ws.waitFor((m) => m.t === 'snapshot', 10000), 'a snapshot');
  ws.json({ t: 'alarmList' });
  assert.ok(await ws.waitFor((m) => m.t === 'alarms', 10000), 'the alarm list');
  return ws;
}

const historyAlarms = (ws, key) => ws.messages.flatMap((m) => (m.t === 'alarms' ? m.items : m.t === 'alarm' ? [m.item] : []))
  .filter((a) => a.source === 'host' && a.text === key);
const errorsNamed = (ws, words) => ws.messages.some((m) => (m.t === 'snapshot' || m.t === 'delta') &&
  JSON.stringify(m.errors ?? m.changes ?? '').includes(words));

// A real history file with samples and alarms, made by the host itself; answers the service
// user's password of that first start.
async function realHistory(tree) {
  const host = await startHost(tree);
  await new Promise((r) => setTimeout(r, 6500));  // a batch or more of samples
  await host.stop();
  return host.password;
}

test('a damaged history file is moved aside and a new one begun: the host comes up and says so', async () => {
  const cases = [
    ['not a database', (f) => writeFileSync(f, 'x'.repeat(10000))],
    ['a folder in its place', (f) => mkdirSync(path.join(f, 'inside'), { recursive: true })],
    ['cut short', (f) => truncateSync(f, Math.floor(statSync(f).size / 3))],
  ];
  for (const [what, damage] of cases) {
    const tree = copyTree();
    const hostDir = path.join(tree.tree, 'Host');
    const file = path.join(hostDir, 'history.db');
    try {
      const password = what === 'cut short' ? await realHistory(tree.tree) : undefined;
      mkdirSync(hostDir, { recursive: true });
      damage(file);
      const host = await startHost(tree.tree);
      try {
        const ws = await serviceStation(host, password ?? host.password);
        const aside = readdirSync(hostDir).filter((f) => /^history\.db\.damaged-\d{8}T\d{6}Z$/.test(f));
        assert.equal(aside.length, 1, `${what}: moved aside (${readdirSync(hostDir)})`);
        assert.ok(statSync(file).isFile(), `${what}: a new file`);
        assert.ok(historyAlarms(ws, 'historyNew').length > 0, `${what}: a host alarm`);
        assert.ok(errorsNamed(ws, aside[0]), `${what}: the error list names the file set aside`);
        ws.close();
      } finally {
        await host.stop();
      }
    } finally {
      tree.remove();
    }
  }
});

test('a history file deleted while the host runs is noticed and made anew, with an alarm', async () => {
  const tree = copyTree();
  const host = await startHost(tree.tree);
  try {
    const ws = await serviceStation(host);
    const file = path.join(tree.tree, 'Host', 'history.db');
    assert.ok(existsSync(file));
    for (const f of [file, `${file}-wal`, `${file}-shm`]) rmSync(f, { force: true });
    assert.ok(await ws.waitFor((m) => m.t === 'alarm' && m.item.text === 'historyNew', 5000), 'an alarm');
    assert.ok(existsSync(file), 'a new file');
    ws.close();
  } finally {
    await host.stop();
    tree.remove();
  }
});

// Root writes whatever the rights say: an immutable file stands for one nobody may write.
function makeUnwritable(file) {
  if (process.getuid() !== 0) { chmodSync(file, 0o444); return () => chmodSync(file, 0o644); }
  const r = spawnSync('chattr', ['+i', file]);
  if (r.status !== 0) return null;
  return () => execFileSync('chattr', ['-i', file]);
}

test('with a history file that cannot be written, alarms still come and an acknowledgement is refused', async (t) => {
  const tree = copyTree();
  const password = await realHistory(tree.tree);
  const file = path.join(tree.tree, 'Host', 'history.db');
  const undo = makeUnwritable(file);
  if (!undo) {
    tree.remove();
    t.skip('this file system cannot make a file unwritable for root (chattr +i)');
    return;
  }
  let host;
  try {
    host = await startHost(tree.tree);
    const ws = await serviceStation(host, password);
    assert.ok(historyAlarms(ws, 'history').some((a) => a.state === 'unack-active'), 'the history fault is an alarm');
    assert.ok(errorsNamed(ws, 'cannot be written'), 'and in the error list');
    // A training fault of the simulated machine raises an alarm: it reaches the station.
    ws.json({ t: 'trainingFault', zone: 3, fault: 2 });
    const raised = await ws.waitFor((m) => m.t === 'alarm' && m.item.zone === 3 && m.item.state === 'unack-active', 8000);
    assert.ok(raised, 'the alarm is shown');
    ws.json({ t: 'ack', id: raised.item.id });
    const answer = await ws.waitFor((m) => m.t === 'screenResult' && m.for === 'ack');
    assert.equal(answer.ok, false, 'not answered ok');
    assert.equal(answer.code, 'notStored');
    assert.match(answer.error, /could not be stored/);
    assert.ok(!ws.messages.some((m) => m.t === 'alarm' && m.item.id === raised.item.id && m.item.state === 'ack-active'),
      'no station shows it acknowledged');
    ws.close();
  } finally {
    await host?.stop();
    undo();
    tree.remove();
  }
});
