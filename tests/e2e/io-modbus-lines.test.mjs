// Controllers that are not laid out like the default map, on lines others share: pymodbus on a
// socat serial line (two machines as units 1 and 2; a pty takes no parity bit, so 8N1), a busy controller, and a serial gateway
// with RTU framing over TCP serving two machines with three controllers on one connection.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPanel, login, screenshotPath, eventually } from './support.mjs';
import { hostOverPeers, startSerialLine, startUnits } from './io-support.mjs';

const sel = (id) => `[data-id="${id}"]`;
const footerKey = (k) => `.Fußzeile button[data-key="${k}"]`;
const number = (page, id) => page.$eval(sel(id), (e) => parseFloat(e.textContent));
const waitNumber = (page, id, v, timeout = 8000) =>
  page.waitForFunction(([i, x]) => parseFloat(document.querySelector(`[data-id="${i}"]`).textContent) === x, [id, v],
    { timeout });

let browser;
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
  await browser?.close();
});

async function setUp(machines, peers) {
  const set = await hostOverPeers(cleanup, machines, peers);
  browser = browser || (await launchBrowser());
  return set;
}

function audit(tree) {
  return readFileSync(path.join(tree.tree, 'Host', 'audit.log'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// 212.5 and 215.5 as float32 (0x43548000, 0x43578000), low word first, bytes low first.
const F212_5 = [0x0080, 0x5443];
const F215_5 = [0x0080, 0x5743];

test('two machines on one serial line, each value packed its own way, shown and written back', async () => {
  const line = await startSerialLine();
  const units = await startUnits({ serial: line.a, units: [1, 2] });
  const { tree, host } = await setUp({
    EX1: { kind: 'modbus-rtu', device: line.b, baud: 19200, parity: 'N', unit: 1, pollMs: 200, map: {
      zones: 6,
      values: {
        setPoint: { address: 100, stride: 2, type: 'float32', wordOrder: 'low-first', byteOrder: 'low-first' },
        actual: { address: 200, stride: 2, type: 'int32', scale: 0.01 },
        output: { address: 300, stride: 1, type: 'uint16', scale: 0.5, offset: -10 },
        state: { address: 400, stride: 1, bit: 0 },
        fault: { address: 400, stride: 1, bit: 8, bits: 2 },
      } } },
    HR2: { kind: 'modbus-rtu', device: line.b, parity: 'N', unit: 2, pollMs: 200, map: { format: 'uint32', byteOrder: 'low-first' } },
  }, [units, line]);
  await units.set('hr', 1, 100, F212_5);
  await units.set('hr', 1, 1, [100, 100, 80, 60, 0]);  // zone 1: tolerances 10, P 8, I 60, D 0 (int16)
  await units.set('ir', 1, 200, [0x0001, 0x1170]);     // actual 70000 * 0.01 = 700
  await units.set('ir', 1, 300, [100]);                // output 100 * 0.5 - 10 = 40
  await units.set('ir', 1, 301, [20, 20, 20, 20, 20]);  // zones 2..6: output 0 (-10 % would be impossible)
  await units.set('ir', 1, 400, [0x0001]);             // on, no fault
  await units.set('ir', 2, 0, [0, 0x0100]);             // HR2 zone 1: fault 0, state 1, its bytes low first too

  const { context, page } = await openPanel(browser, host.url);
  assert.equal(await login(page, 'service', host.password), 200);
  await waitNumber(page, 'IstWert(1)', 700);
  assert.equal(await number(page, 'Y(1)'), 40);
  assert.equal(await number(page, 'SollWert(1)'), 212.5);
  assert.equal(await number(page, 'SollWert(2)'), -10);
  await page.screenshot({ path: screenshotPath('io-rtu-values-de.png') });

  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', '2', '1', '5', '.', '5']) await page.click(`.Eingabemaske button[data-key="${k}"]`);
  await page.click('.Eingabemaske button[data-key="enter"]');
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
  await eventually(async () => JSON.stringify(await units.holding(1, 100, 2)) === JSON.stringify(F215_5),
    'float32 215.5 in the controller, low word and low byte first');
  assert.deepEqual(await units.holding(1, 1, 5), [100, 100, 80, 60, 0], 'the int16 values unchanged');
  assert.deepEqual(await units.holding(2, 0, 12), new Array(12).fill(0), 'the other unit on the line got nothing');
  const done = await eventually(() => audit(tree).find((e) => e.event === 'set-points' && e.machine === 'EX1'),
    'the write confirmed by the read-back');
  assert.equal(done.new[0], 215.5);
  // HR2 on the same line is polled as well: the header names no machine without connection.
  await page.waitForFunction(() => document.querySelector('.Header .ioflag').hidden, null, { timeout: 3000 })
    .catch(async () => assert.fail(`both machines connected: ${await page.textContent('.Header .ioflag')}`));
  await context.close();
});

test('one busy (06) or acknowledge (05) answer, or one left unanswered, is asked again; the zones never lose their values', async () => {
  const line = await startSerialLine();
  const units = await startUnits({ serial: line.a, units: [1] });
  const { host } = await setUp({ EX1: { kind: 'modbus-rtu', device: line.b, parity: 'N', unit: 1, pollMs: 100, timeoutMs: 300 } },
    [units, line]);
  for (let z = 0; z < 24; ++z) await units.set('ir', 1, z * 4, [0, 1, 1795, 35]);
  const { context, page } = await openPanel(browser, host.url);
  await waitNumber(page, 'IstWert(1)', 179.5);
  // Any moment the zone shows no value, or its stale mark, counts, however short.
  await page.evaluate(() => {
    window.blank = 0;
    const el = document.querySelector('[data-id="IstWert(1)"]');
    const fault = document.querySelector('[data-id="Fehler(1)"]');
    new MutationObserver(() => { if (el.textContent.trim() === '' || /Veraltet|Keine Verbindung/.test(fault.textContent)) window.blank += 1; })
      .observe(document.body, { childList: true, characterData: true, subtree: true });
  });
  for (const [what, fault] of [['busy', () => units.busy(1, 1, 6)], ['acknowledge', () => units.busy(1, 1, 5)],
    ['unanswered', () => units.silent(1, 1)]]) {
    for (let i = 0; i < 10; ++i) {
      const given = await units.faults(1);
      await fault();
      // The next request meets the fault; it is asked again, and polling goes on.
      await eventually(async () => (await units.faults(1)) === given + 1, `${what} ${i + 1} met`, 5000);
      const at = await units.requests(1);
      await eventually(async () => (await units.requests(1)) > at + 1, `polled on after ${what} ${i + 1}`, 5000);
    }
    await page.waitForTimeout(300);  // a poll after the last one
    assert.equal(await page.evaluate(() => window.blank), 0, `no ${what} answer blanked or aged the zone`);
  }
  await context.close();
});

test('a device that takes at most 100 registers a request: maxBlock 100 reads it, the default map is told why not; two machines on one Modbus TCP connection', async () => {
  const gw = await startUnits({ units: [1, 2], maxRegisters: 100 });
  const { host } = await setUp({
    EX1: { kind: 'modbus-tcp', host: '127.0.0.1', port: gw.port, unit: 1, pollMs: 200, map: { maxBlock: 100 } },
    HR2: { kind: 'modbus-tcp', host: '127.0.0.1', port: gw.port, unit: 2, pollMs: 200 },
  }, [gw]);
  for (let z = 0; z < 24; ++z) await gw.set('ir', 1, z * 4, [0, 1, 1000 + z, 11]);
  for (let z = 0; z < 24; ++z) await gw.set('hr', 1, z * 6, [1800, 100, 100, 80, 60, 0]);
  const { context, page } = await openPanel(browser, host.url);
  assert.equal(await login(page, 'service', host.password), 200);
  await waitNumber(page, 'IstWert(1)', 100);
  // HR2's default map asks for 125 registers, which the device refuses with exception 03.
  const title = () => page.$eval('.Header .ioflag', (e) => e.title);
  await page.waitForFunction(() => /^HR2: Ausnahmeantwort 03: unzulässiger Datenwert$/m
    .test(document.querySelector('.Header .ioflag').title), null, { timeout: 8000 })
    .catch(async () => assert.fail(`HR2 refused with exception 03: ${await title()}`));
  assert.doesNotMatch(await title(), /EX1/, 'EX1 is connected');
  await page.screenshot({ path: screenshotPath('io-maxblock-de.png') });
  const connections = execFileSync('ss', ['-tnH', 'state', 'established', `( dport = :${gw.port} )`]).toString()
    .split('\n').filter(Boolean);
  assert.equal(connections.length, 1, `one connection to the device for both machines:\n${connections.join('\n')}`);
  await context.close();
});

test('a serial gateway: RTU frames over TCP, two machines and three controllers on one connection', async () => {
  const gw = await startUnits({ rtu: true, units: [1, 2, 3] });
  const { host } = await setUp({
    EX1: { kind: 'modbus-rtu-tcp', host: '127.0.0.1', port: gw.port, pollMs: 200,
      controllers: [{ unit: 1, map: { zones: 3 } }, { unit: 2, map: { zones: 3 } }] },
    HR2: { kind: 'modbus-rtu-tcp', host: '127.0.0.1', port: gw.port, unit: 3, pollMs: 200 },
  }, [gw]);
  for (let z = 0; z < 3; ++z) await gw.set('ir', 1, z * 4, [0, 1, 1000 + z, 11]);
  for (let z = 0; z < 3; ++z) await gw.set('ir', 2, z * 4, [0, 1, 2000 + z, 22]);
  const { context, page } = await openPanel(browser, host.url);
  await waitNumber(page, 'IstWert(1)', 100);
  assert.equal(await number(page, 'IstWert(3)'), 100.2);
  await waitNumber(page, 'IstWert(4)', 200);  // the second controller's first zone
  assert.equal(await number(page, 'Y(6)'), 22);
  await page.screenshot({ path: screenshotPath('io-gateway-units-de.png') });
  const connections = () => execFileSync('ss', ['-tnH', 'state', 'established', `( dport = :${gw.port} )`]).toString()
    .split('\n').filter(Boolean);
  assert.equal(connections().length, 1, `one connection to the gateway:\n${connections().join('\n')}`);
  // HR2's controller answers everything with an exception Modbus does not define (12): an
  // answer all the same, told by its number; the shared connection stays, and EX1 with it.
  const local = connections()[0].split(/\s+/)[2];
  assert.equal(await login(page, 'service', host.password), 200);
  await gw.busy(3, 1000000, 12);
  await page.waitForFunction(() => /^HR2: Ausnahmeantwort 12$/m.test(document.querySelector('.Header .ioflag').title),
    null, { timeout: 8000 }).catch(async () => assert.fail(await page.$eval('.Header .ioflag', (e) => e.title)));
  assert.doesNotMatch(await page.$eval('.Header .ioflag', (e) => e.title), /EX1/);
  assert.deepEqual(connections().map((c) => c.split(/\s+/)[2]), [local], 'the same connection, never dropped');
  await context.close();
});

test('the reset handshake: nothing is sent while the controller has not reset the last change marker', async () => {
  const gw = await startUnits({ rtu: true, units: [1] });
  const { tree, host } = await setUp({
    EX1: { kind: 'modbus-rtu-tcp', host: '127.0.0.1', port: gw.port, unit: 1, pollMs: 100,
      map: { marker: { kind: 'holding', address: 1000, handshake: 'reset' } } },
  }, [gw]);
  for (let z = 0; z < 24; ++z) await gw.set('ir', 1, z * 4, [0, 1, 1795, 35]);
  for (let z = 0; z < 24; ++z) await gw.set('hr', 1, z * 6, [1800, 100, 100, 80, 60, 0]);
  await gw.set('hr', 1, 1000, [1]);  // the controller is still at the last change
  const { context, page } = await openPanel(browser, host.url);
  assert.equal(await login(page, 'service', host.password), 200);
  await waitNumber(page, 'IstWert(1)', 179.5);
  const accept = async (digits) => {
    await page.click(sel('SollWert(1)'));
    await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
    for (const k of ['clear', ...digits]) await page.click(`.Eingabemaske button[data-key="${k}"]`);
    await page.click('.Eingabemaske button[data-key="enter"]');
    await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
    await page.click(footerKey(10));
  };
  await accept(['1', '9', '0']);
  const refused = await eventually(() => audit(tree).find((e) => e.event === 'set-points-refused' && e.zone === 1),
    'refused while the marker is still set', 5000);
  assert.match(refused.reason, /not reset the change marker/);
  assert.deepEqual(await gw.holding(1, 0, 1), [1800], 'nothing sent');
  // Reset by the controller: the next accept goes, with the marker set again.
  await gw.set('hr', 1, 1000, [0]);
  await accept(['1', '9', '5']);
  await eventually(() => audit(tree).find((e) => e.event === 'set-points' && e.zone === 1), 'the write confirmed', 5000);
  assert.deepEqual(await gw.holding(1, 0, 1), [1950]);
  assert.deepEqual(await gw.holding(1, 1000, 1), [1]);
  await context.close();
});

test('a 12-zone map: zones 13..24 show "not mapped" and refuse editing with the reason', async () => {
  const gw = await startUnits({ rtu: true, units: [1] });
  const { tree, host } = await setUp({
    EX1: { kind: 'modbus-rtu-tcp', host: '127.0.0.1', port: gw.port, unit: 1, pollMs: 100, map: { zones: 12 } },
  }, [gw]);
  for (let z = 0; z < 12; ++z) await gw.set('ir', 1, z * 4, [0, 1, 1795, 35]);
  for (let z = 0; z < 12; ++z) await gw.set('hr', 1, z * 6, [1800, 100, 100, 80, 60, 0]);
  const { context, page } = await openPanel(browser, host.url);
  assert.equal(await login(page, 'service', host.password), 200);
  await waitNumber(page, 'IstWert(1)', 179.5);
  for (let p = 2; p <= 3; p++) {
    const before = await page.textContent(sel('Überschrift'));
    await page.click(footerKey(6));
    await page.waitForFunction(([id, b]) => document.querySelector(`[data-id="${id}"]`).textContent !== b,
      ['Überschrift', before]);
  }
  // Page 3: zones 13..18, beyond the controller's map.
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.includes('Nicht zugeordnet'),
    'Fehler(1)', { timeout: 5000 });
  assert.equal((await page.textContent(sel('IstWert(1)'))).trim(), '', 'no value for a zone the controller lacks');
  await page.screenshot({ path: screenshotPath('io-not-mapped-de.png') });
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector('#msgbox[open]');
  assert.match(await page.textContent('#msgbox-text'), /nicht zugeordnet.*EX1 13/s);
  assert.ok(await page.$(`${sel('Eingabemaske')}.hidden`), 'no keypad for it');
  await page.click('#msgbox-ok');
  assert.ok(!audit(tree).some((e) => e.event === 'set-points' && e.zone === 13), 'nothing written');
  await context.close();
});
