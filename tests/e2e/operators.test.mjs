// Two operators on one set-point, in two browsers: a change under an open keypad or a pending
// edit shows at once (the keypad's "Bisher", the zone's note naming who), an accept over it
// asks in a box with two answers, and edits of different set-points of one zone never ask.
// The note and the box at four sizes and in three languages are in operators-layout.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, sel, footerKey, keypadKey, whenNumber, typeSetPoint, acceptSetPoint, reachable, eventually } from './support.mjs';

const env = useHost({ users: [['op1', 3, 'op1-pass'], ['lead3', 5, 'lead3-pass']] });
const open = `${sel('Eingabemaske')}:not(.hidden)`;
const question = '#msgbox[open].question';
const lead = (options) => env.station({ user: 'lead3', password: 'lead3-pass', ...options });
const operator = (options) => env.station({ user: 'op1', password: 'op1-pass', ...options });

test('a change under the open keypad shows at once, and the accept over it asks: overwrite', async () => {
  const a = await lead(), b = await operator();
  await b.page.click(sel('SollWert(13)'));
  await b.page.waitForSelector(open);
  for (const k of ['clear', '1', '9', '9']) await b.page.click(keypadKey(k));

  await acceptSetPoint(a.page, 13, '222');
  // B: the zone behind the keypad, the keypad's "Bisher" and the zone's note say 222, by lead3.
  await whenNumber(b.page, 'SollWert(13)', 222);
  await b.page.waitForFunction(() => /lead3/.test(document.querySelector('[data-id="Heizung(3)"] .others')?.textContent || ''));
  assert.match(await b.page.textContent(`${sel('Heizung(3)')} .others`), /222 °C – geändert von lead3/);
  assert.match(await b.page.textContent('.Eingabemaske .target'), /Bisher: 222 °C/);
  assert.ok(await b.page.$(`${sel('SollWert(13)')}.overtaken`));
  await b.page.screenshot({ path: screenshotPath('operators-keypad-de-1280.png') });

  await b.page.click(keypadKey('enter'));
  await b.page.click(footerKey(10));
  await b.page.waitForSelector(question);
  const text = await b.page.textContent('#msgbox-text');
  for (const part of ['lead3', '222 °C', '199 °C', 'Zylinder 3']) assert.ok(text.includes(part), `${part} in ${text}`);
  for (const s of ['#msgbox .answer-0', '#msgbox .answer-1']) assert.ok(await reachable(b.page, s), s);
  await b.page.screenshot({ path: screenshotPath('operators-question-de-1280.png') });
  assert.equal(env.audit().filter((e) => e.event === 'set-points' && e.user === 'op1').length, 0, 'nothing written yet');

  await b.page.click('#msgbox .answer-1');
  await whenNumber(a.page, 'SollWert(13)', 199);
  await b.page.waitForSelector(`${sel('Heizung(3)')} .others`, { state: 'detached' });
  const entry = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.user === 'op1'), 'op1 wrote');
  assert.equal(entry.overrode?.[0]?.by, 'lead3');
  assert.equal(entry.overrode?.[0]?.theirs, 222);
  await a.context.close();
  await b.context.close();
});

test('a pending edit under another accept: marked, then asked, and "take theirs" keeps theirs', async () => {
  const a = await lead(), b = await operator();
  await typeSetPoint(b.page, 13, '188');
  await acceptSetPoint(a.page, 13, '233');
  await b.page.waitForSelector(`${sel('SollWert(13)')}.overtaken`);
  await whenNumber(b.page, 'SollWert(13)', 188);  // its own value waits, marked
  assert.match(await b.page.textContent(`${sel('Heizung(3)')} .others`), /233 °C – geändert von lead3/);
  await b.page.click(footerKey(10));
  await b.page.waitForSelector(question);
  await b.page.click('#msgbox .answer-0');
  await whenNumber(b.page, 'SollWert(13)', 233);
  await b.page.waitForSelector(`${footerKey(6)}:not(:disabled)`);
  await b.page.waitForSelector(`${sel('Heizung(3)')} .others`, { state: 'detached' });
  assert.ok(!env.audit().some((e) => e.event === 'set-points' && e.user === 'op1' && e.zone === 3 && e.new?.[0] === 188));
  await a.context.close();
  await b.context.close();
});

test('edits of different set-points of one zone merge and never ask', async () => {
  const a = await lead(), b = await operator();
  for (const s of [a, b]) {
    await s.page.click(sel('Key(1)'));
    await s.page.waitForSelector(`${sel('SollWert(2)')}:not(.hidden)`);
  }
  await typeSetPoint(b.page, 2, ['+/-', '6']);
  await acceptSetPoint(a.page, 1, '207');
  await b.page.click(footerKey(10));
  await b.page.waitForSelector(`${footerKey(6)}:not(:disabled)`);
  await whenNumber(a.page, 'SollWert(2)', -6);
  await whenNumber(b.page, 'SollWert(1)', 207);
  assert.equal(await b.page.$('#msgbox[open]'), null, 'no question');
  assert.equal(await b.page.$('.Heizung .others'), null, 'no note');
  await a.context.close();
  await b.context.close();
});
