// A machine behind Modbus TCP: Debian's pymodbus as the controller (default register map),
// on a free loopback port, stopped and restarted by the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, footerKey, textOf, typeSetPoint, writeConnections, eventually } from './support.mjs';
import { startPymodbus } from './io-support.mjs';

const POLL_MS = 250;
let server, port;

const env = useHost({
  async prepare(tree) {
    server = await startPymodbus();
    port = server.port;
    writeConnections(tree, {
      EX1: { kind: 'modbus-tcp', host: '127.0.0.1', port, unit: 1, pollMs: POLL_MS },
      HR2: { kind: 'sim' },
    });
  },
});

after(() => server?.stop());

test('the controller\'s values appear, bad data marks only its zone', async () => {
  const { context, page } = await env.open();
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 179.5,
    'IstWert(1)', { timeout: 10000 });
  assert.equal(parseFloat(await textOf(page, 'Y(1)')), 35);
  assert.equal(parseFloat(await textOf(page, 'SollWert(1)')), 180);
  assert.equal(parseFloat(await textOf(page, 'SollWert(2)')), -10);
  assert.ok(await page.$eval('.Header .ioflag', (e) => e.hidden), 'no flag while all is well');

  await server.setInput(2 * 4, [0, 7, 1795, 35]);  // zone 3: state 7
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.includes('Ungültige Daten'),
    'Fehler(3)');
  assert.equal(await textOf(page, 'IstWert(3)'), '', 'no value shown for invalid data');
  assert.equal(parseFloat(await textOf(page, 'IstWert(2)')), 179.5, 'the other zones go on');
  await page.waitForFunction(() => /Ungültige Daten: EX1 \(3\)/.test(document.querySelector('.Header .ioflag').textContent));
  await page.screenshot({ path: screenshotPath('io-modbus-invalid-de.png') });
  await server.setInput(2 * 4, [0, 1, 1795, 35]);
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 179.5, 'IstWert(3)');
  await context.close();
});

test('an accepted set-point arrives in the registers and the zone follows', async () => {
  const { context, page } = await env.station();
  await typeSetPoint(page, 1, ['2', '0', '5']);
  await page.click(footerKey(10));
  await eventually(async () => (await server.holding(0, 6))[0] === 2050, 'set-point 205.0 in holding register 0');
  assert.deepEqual(await server.holding(6, 6), [1800, 100, 100, 80, 60, 0], 'zone 2 was not written');
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 205,
    'IstWert(1)', { timeout: 5000 });
  const write = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.zone === 1),
    'the confirmed write in the audit trail');
  assert.equal(write.machine, 'EX1');
  assert.equal(write.new[0], 205);
  assert.equal(write.user, 'service');
  await context.close();
});

test('a write the read-back does not confirm is reported and audited as failed', async () => {
  const { context, page } = await env.station();
  await typeSetPoint(page, 13, ['2', '0', '5', '.', '5']);  // zone 3; the controller keeps whole degrees
  await page.click(footerKey(10));
  const failed = await eventually(() => env.audit().find((e) => e.event === 'set-points-failed' && e.zone === 3),
    'the failed write in the audit trail');
  assert.equal(failed.new[0], 205.5);
  assert.equal(failed.now[0], 205);
  assert.match(failed.reason, /other values/);
  assert.ok(!env.audit().some((e) => e.event === 'set-points' && e.zone === 3), 'never audited as done');
  await page.waitForFunction(() => !document.querySelector('.Header .errcount').classList.contains('none'));
  // The panel shows what the controller holds.
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 205,
    'SollWert(13)');
  await context.close();
});

test('a stopped controller shows no connection within two polls, refuses accept, and comes back', async () => {
  const { context, page } = await env.station();
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.trim() !== '',
    'IstWert(1)');
  const t0 = Date.now();
  await server.stop();
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.includes('Keine Verbindung'),
    'Fehler(1)', { timeout: 3000 });
  const seen = Date.now() - t0;
  // Two poll intervals, and the way through the host to the browser.
  assert.ok(seen < 2 * POLL_MS + 300, `no connection shown after ${seen} ms`);
  assert.equal(await textOf(page, 'IstWert(1)'), '', 'no old value shown as live');
  assert.equal(await textOf(page, 'IstWert(6)'), '');
  await page.waitForFunction(() => /Keine Verbindung: EX1/.test(document.querySelector('.Header .ioflag').textContent));
  await page.screenshot({ path: screenshotPath('io-modbus-noconnection-de.png') });

  // Accept while disconnected: refused with a message, nothing kept for later.
  await typeSetPoint(page, 7, ['1', '9', '0']);
  await page.click(footerKey(10));
  await page.waitForSelector('#msgbox[open]');
  assert.match(await page.textContent('#msgbox-text'), /Keine Verbindung zur Maschine/);
  await page.click('#msgbox-ok');

  server = await startPymodbus(port);
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 179.5,
    'IstWert(1)', { timeout: 8000 });
  await page.waitForFunction(() => document.querySelector('.Header .ioflag').hidden);
  await page.waitForTimeout(3 * POLL_MS);
  assert.deepEqual(await server.holding(6, 6), [1800, 100, 100, 80, 60, 0], 'the refused write did not arrive later');
  assert.ok(!env.audit().some((e) => e.event === 'set-points' && e.zone === 2), 'nothing audited as written');
  // The refused edit was discarded with the refusal: the next accept of another zone writes
  // that zone alone.
  assert.notEqual(parseFloat(await textOf(page, 'SollWert(7)')), 190, 'the panel shows the machine\'s value again');
  await typeSetPoint(page, 19, ['1', '9', '0']);  // zone 4
  await page.click(footerKey(10));
  await eventually(async () => (await server.holding(18, 1))[0] === 1900, 'zone 4 written');
  await eventually(() => env.audit().some((e) => e.event === 'set-points' && e.zone === 4), 'zone 4 confirmed');
  assert.deepEqual(await server.holding(6, 6), [1800, 100, 100, 80, 60, 0], 'zone 2 not written on the side');
  await context.close();
});

test('a frozen controller (SIGSTOP): the write is unconfirmed, and applied late once it runs again', async () => {
  const { context, page } = await env.station();
  await page.waitForFunction((id) => !Number.isNaN(parseFloat(document.querySelector(`[data-id="${id}"]`).textContent)),
    'IstWert(5)', { timeout: 8000 });
  server.proc.kill('SIGSTOP');
  try {
    await typeSetPoint(page, 25, ['1', '9', '5']);  // zone 5
    await page.click(footerKey(10));
    const open = await eventually(() => env.audit().find((e) => e.event === 'set-points-unconfirmed' && e.zone === 5),
      'the write told as unconfirmed', 8000);
    assert.equal(open.new[0], 195);
    await page.waitForFunction(() => !document.querySelector('.Header .errcount').classList.contains('none'));
    await page.waitForTimeout(2000);
  } finally {
    server.proc.kill('SIGCONT');
  }
  // The request waited in the controller's socket: it runs now, and the trail says so.
  await eventually(async () => (await server.holding(24, 1))[0] === 1950, 'set-point 195.0 in the controller', 10000);
  const late = await eventually(() => env.audit().find((e) => e.event === 'set-points-applied-late' && e.zone === 5),
    'applied late in the audit trail', 10000);
  assert.equal(late.new[0], 195);
  assert.ok(!env.audit().some((e) => ['set-points', 'set-points-failed'].includes(e.event) && e.zone === 5),
    'neither confirmed nor failed');
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 195,
    'SollWert(25)', { timeout: 5000 });
  await context.close();
});
