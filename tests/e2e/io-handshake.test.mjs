// The change marker's handshakes against a controller that takes its set-points only when the
// marker rises from 0 to 1 (pymodbus, fixtures/modbus_units.py --takes): with `edge` and with
// `reset` (the controller resets the marker a while after it took a change) two accepts in a
// row both reach it; with `level` the second is lost, which is why the other two exist.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyTree, startHost, launchBrowser, openPanel, login, screenshotPath, writeConnections, eventually,
  auditEntries, sel, footerKey, keypadKey, whenNumber } from './support.mjs';
import { startUnits } from './io-support.mjs';

let browser;
const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
  await browser?.close();
});

async function accept(page, digits) {
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', ...digits]) await page.click(keypadKey(k));
  await page.click(keypadKey('enter'));
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
}

// handshake, what the controller does with the marker, and the set-points (zone 1, tenths) it
// took after two accepts in a row.
const CASES = [
  { handshake: 'edge', takes: 'edge', taken: [1900, 1950] },
  { handshake: 'reset', takes: 'reset', taken: [1900, 1950] },
  { handshake: 'level', takes: 'edge', taken: [1900] },
];

for (const c of CASES) {
  test(`handshake ${c.handshake}: a controller that takes on the marker's rising edge gets ${c.taken.length} of two accepts`, async () => {
    const peer = await startUnits({ units: [1], takes: c.takes });
    cleanup.push(() => peer.stop());
    for (let z = 0; z < 24; ++z) await peer.set('ir', 1, z * 4, [0, 1, 1795, 35]);
    for (let z = 0; z < 24; ++z) await peer.set('hr', 1, z * 6, [1800, 100, 100, 80, 60, 0]);
    const tree = copyTree();
    writeConnections(tree.tree, {
      EX1: { kind: 'modbus-tcp', host: '127.0.0.1', port: peer.port, unit: 1, pollMs: 250,
        map: { marker: { kind: 'holding', address: 1000, handshake: c.handshake } } },
    });
    const host = await startHost(tree.tree);
    cleanup.push(async () => { await host.stop(); tree.remove(); });
    browser = browser || (await launchBrowser());
    const { context, page } = await openPanel(browser, host.url, { width: 1280, height: 800 });
    assert.equal(await login(page, 'service', host.password), 200);
    await whenNumber(page, 'IstWert(1)', 179.5, { timeout: 8000 });

    // Two accepts in a row: the second as soon as the first is confirmed.
    const confirmed = (n) => eventually(() => auditEntries(tree.tree).filter((e) => e.event === 'set-points' && e.zone === 1)
      .length >= n, `accept ${n} confirmed`, 8000);
    await accept(page, ['1', '9', '0']);
    await confirmed(1);
    await accept(page, ['1', '9', '5']);
    await confirmed(2);
    // The controller shows what it took as its actual value.
    const last = c.taken.at(-1) / 10;
    await whenNumber(page, 'IstWert(1)', last, { timeout: 5000 });
    await page.screenshot({ path: screenshotPath(`io-handshake-${c.handshake}-de.png`) });
    // A take of the second accept would show by now: the host polls every 250 ms.
    await page.waitForTimeout(600);
    const taken = (await peer.taken(1)).map((t) => t[0]);
    assert.deepEqual(taken, c.taken, `what the controller took, in order (${c.handshake})`);
    assert.deepEqual(await peer.holding(1, 0, 1), [1950], 'the second set-point is in its register either way');
    if (c.handshake === 'reset') assert.deepEqual(await peer.holding(1, 1000, 1), [0], 'the controller reset the marker');
    if (c.handshake === 'edge') assert.deepEqual(await peer.holding(1, 1000, 1), [1], 'the marker left at 1');
    await context.close();
  });
}
