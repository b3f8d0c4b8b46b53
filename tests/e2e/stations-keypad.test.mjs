// An open keypad never outlives its zone: accepting or discarding with the keypad still open
// closes it first, so that neither the keypad nor a pending change survives into another page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, sel, footerKey, keypadKey, numberOf, whenNumber } from './support.mjs';

const env = useHost();
const keypadHidden = `${sel('Eingabemaske')}.hidden`;
const value = (page, slot) => numberOf(page, `SollWert(${slot})`);
const waitValue = (page, slot, v) => whenNumber(page, `SollWert(${slot})`, v);

// Waits until the host has logged `count` more refusals of keypad input than `seen`.
async function keypadRefusals(seen, count) {
  const refusals = () => (env.host.errors().match(/keypad input with no input mask open/g) || []).length;
  for (let i = 0; i < 100 && refusals() < seen + count; i++) await new Promise((r) => setTimeout(r, 50));
  return refusals();
}

test('Übernehmen with the keypad open closes it, and typing after Weiter changes no zone', async () => {
  const { context, page } = await env.station();
  const title = await page.textContent(sel('Überschrift'));

  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', '1', '8', '1', 'enter']) await page.click(keypadKey(k));
  await waitValue(page, 1, 181);
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  assert.ok(await page.$eval(footerKey(6), (b) => b.disabled), 'no page key while the change is pending');

  // Übernehmen, whether or not the keypad is still open.
  await page.click(footerKey(10));
  await page.waitForSelector(keypadHidden, { state: 'attached', timeout: 5000 });
  await page.waitForSelector(`${footerKey(6)}:not(:disabled)`);
  await page.screenshot({ path: screenshotPath('stations-keypad-accepted-1280.png') });

  // Weiter: page 2, whose first zone is zone 7.
  await page.click(footerKey(6));
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t,
    ['Überschrift', title]);
  const zone7 = await value(page, 1);
  assert.notEqual(zone7, 205);

  // 205 and Enter on the closed keypad: the host drops every key.
  const seen = await keypadRefusals(0, 0);
  for (const k of ['2', '0', '5', 'enter']) await page.dispatchEvent(keypadKey(k), 'click');
  assert.equal(await keypadRefusals(seen, 4), seen + 4, 'the host refuses each key of the closed keypad');
  assert.equal(await value(page, 1), zone7);
  assert.doesNotMatch(await page.$eval(`${footerKey(10)} img`, (i) => i.src), /OK/, 'no change is pending');
  assert.ok(await page.$eval(footerKey(5), (b) => !b.disabled), 'the page keys stay usable');
  assert.ok(await page.$(keypadHidden));

  const writes = env.audit().filter((e) => e.event === 'set-points' && e.user === 'service');
  assert.ok(writes.some((e) => e.zone === 1 && e.new?.[0] === 181), 'zone 1 took 181');
  assert.ok(!writes.some((e) => e.zone === 7), 'zone 7 was never written');
  await page.click(footerKey(5));
  await context.close();
});

test('Verwerfen with the keypad open after a knob drag closes it and reads the set-points back', async () => {
  const { context, page } = await env.station();
  const before = await value(page, 1);
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);

  // The knob of zone 1 stays reachable beside the open keypad; its drag arms Übernehmen and
  // Verwerfen while the keypad is still open.
  const box = await (await page.$(sel('Knopf(1)'))).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let dx = 10; dx <= 60; dx += 10) await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2);
  await page.mouse.up();
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) > v,
    ['SollWert(1)', before]);
  await page.waitForSelector(`${footerKey(11)}:not(:disabled)`);
  assert.ok(await page.$(`${sel('Eingabemaske')}:not(.hidden)`), 'the keypad is still open');

  await page.click(footerKey(11));
  await page.waitForSelector(keypadHidden, { state: 'attached', timeout: 5000 });
  await waitValue(page, 1, before);
  await page.waitForSelector(`${footerKey(6)}:not(:disabled)`);
  const seen = await keypadRefusals(0, 0);
  await page.dispatchEvent(keypadKey('9'), 'click');
  assert.equal(await keypadRefusals(seen, 1), seen + 1);
  assert.equal(await value(page, 1), before);
  await context.close();
});
