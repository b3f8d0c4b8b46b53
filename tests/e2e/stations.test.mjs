// Several stations on one machine: each browser tab is a panel of its own, the login is the
// browser's, and a set-point one station accepts shows at once on every other station and
// is never written back by a station that did not change it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, login, screenshotPath, sel, footerKey, numberOf, whenNumber, typeSetPoint, gotoPanel } from './support.mjs';

const env = useHost({ users: [['anna', 1, 'anna-secret-1'], ['ben', 1, 'ben-secret-1']] });
const value = (page, slot) => numberOf(page, `SollWert(${slot})`);
const whenValue = (page, slot, v) => whenNumber(page, `SollWert(${slot})`, v);

// Accepts and waits for the write of the zone in the audit trail.
async function accept(page, user, zone, v) {
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
  for (let i = 0; i < 100; i++) {
    if (env.audit().some((e) => e.event === 'set-points' && e.user === user && e.zone === zone && e.new[0] === v)) return;
    await page.waitForTimeout(50);
  }
  assert.fail(`no write of zone ${zone} by ${user}`);
}

test('two tabs of one browser: each pages on its own, the login and logout are shared', async () => {
  const { context, page: one } = await env.open();
  const two = await env.tab(context);
  const title = await two.textContent(sel('Überschrift'));
  await one.click(footerKey(6));  // Weiter in the first tab only
  await one.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t,
    ['Überschrift', title]);
  // The second tab still shows page 1, also after a reload of its own.
  await two.waitForTimeout(300);
  assert.equal(await two.textContent(sel('Überschrift')), title, 'Weiter in one tab does not page the other');
  await two.reload();
  await two.waitForSelector('#offline[hidden]', { state: 'attached' });
  assert.equal(await two.textContent(sel('Überschrift')), title, 'a reload finds the tab its own panel again');
  assert.notEqual(await one.textContent(sel('Überschrift')), title);

  assert.equal(await login(one, 'anna', 'anna-secret-1'), 200);
  for (const page of [one, two])
    await page.waitForFunction(() => document.querySelector('.Header .user').textContent === 'anna (1)');
  await two.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
  await one.screenshot({ path: screenshotPath('stations-tab-1.png') });
  await two.screenshot({ path: screenshotPath('stations-tab-2.png') });

  await two.click('.Header .loginbtn');  // logout in the second tab ends it for both
  for (const page of [one, two])
    await page.waitForFunction(() => document.querySelector('.Header .user').textContent !== 'anna (1)');
  await one.waitForSelector(`${sel('SollWert(1)')}.off`);
  await context.close();
});

test('a set-point accepted at one station shows at the other, which never writes it back', async () => {
  const a = await env.open();
  const b = await env.open();
  assert.equal(await login(a.page, 'anna', 'anna-secret-1'), 200);
  assert.equal(await login(b.page, 'ben', 'ben-secret-1'), 200);
  for (const { page } of [a, b]) await page.waitForSelector(`${sel('SollWert(13)')}:not(.off)`);
  const zone3 = await value(b.page, 13);
  const target1 = (await value(a.page, 1)) === 185 ? 186 : 185;
  const target3 = zone3 === 190 ? 191 : 190;

  await typeSetPoint(a.page, 1, String(target1));
  await accept(a.page, 'anna', 1, target1);
  await whenValue(b.page, 1, target1);  // B, idle, shows A's value without a page change
  await b.page.screenshot({ path: screenshotPath('stations-b-after-a.png') });

  await typeSetPoint(b.page, 13, String(target3));
  await accept(b.page, 'ben', 3, target3);
  await whenValue(a.page, 13, target3);
  assert.equal(await value(a.page, 1), target1, "A's zone 1 stays");
  assert.equal(await value(b.page, 1), target1);
  await a.page.screenshot({ path: screenshotPath('stations-a-after-b.png') });

  const writes = env.audit().filter((e) => e.event === 'set-points');
  assert.ok(writes.some((e) => e.user === 'anna' && e.zone === 1 && e.new[0] === target1));
  assert.ok(writes.some((e) => e.user === 'ben' && e.zone === 3 && e.new[0] === target3));
  assert.ok(!writes.some((e) => e.user === 'ben' && e.zone === 1), 'B never writes zone 1');
  await a.context.close();
  await b.context.close();
});

test('a duplicated tab, which inherits the key of its original, gets a panel of its own', async () => {
  const { context, page: original } = await env.open();
  const key = await original.evaluate(() => sessionStorage.getItem('tavrel-tab'));
  assert.match(key, /^[0-9a-f]{32}$/);
  const copy = await context.newPage();
  await copy.addInitScript((k) => { if (!sessionStorage.getItem('tavrel-tab')) sessionStorage.setItem('tavrel-tab', k); }, key);
  await gotoPanel(copy, env.url);
  const copyKey = await copy.evaluate(() => sessionStorage.getItem('tavrel-tab'));
  assert.notEqual(copyKey, key, 'the copy asked and got its own panel');
  assert.equal(await original.evaluate(() => sessionStorage.getItem('tavrel-tab')), key);
  const title = await original.textContent(sel('Überschrift'));
  await copy.click(footerKey(6));
  await copy.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t,
    ['Überschrift', title]);
  assert.equal(await original.textContent(sel('Überschrift')), title, 'the original stays on its page');
  await context.close();
});
