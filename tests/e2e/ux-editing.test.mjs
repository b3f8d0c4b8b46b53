// The panel in the operator's hands: keypad and limit entry, accept and discard keys, the lower
// tolerance, in German, English and Arabic, with mouse and keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, sel, footerKey, numberOf } from './support.mjs';

const env = useHost();
// A service station, in German unless told.
const session = (options) => env.station({ lang: 'de', ...options });

const maskOpen = (page) => page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
const maskClosed = (page) => page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });

test('the keypad names what it edits, takes the keyboard, and Enter accepts and closes', async () => {
  const { context, page, errors } = await session();
  const before = await numberOf(page, 'SollWert(7)');
  await page.click(sel('SollWert(7)'));
  await maskOpen(page);
  const title = await page.textContent('.Eingabemaske .title');
  assert.equal(title, `${await page.textContent(sel('Beschreibung(2)'))} – Soll`);
  const target = await page.textContent('.Eingabemaske .target');
  assert.match(target, /Bereich: 0 … 250 °C/);
  assert.match(target, new RegExp(`Bisher: ${before} °C`));
  assert.ok(await page.$(`${sel('SollWert(7)')}.editing`), 'the edited set-point is highlighted');

  // "." alone is no value; the mask stays open and says so.
  await page.keyboard.press('.');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.Eingabemaske .reason').textContent === 'Kein Wert eingegeben');
  await maskOpen(page);

  // A long entry stays readable inside the display.
  await page.keyboard.press('Delete');
  await page.keyboard.type('1234567890123456');
  await page.waitForFunction(() => document.querySelector('.Eingabemaske .display').textContent.length === 16);
  const fits = await page.$eval('.Eingabemaske .display', (d) => d.scrollWidth <= d.clientWidth);
  assert.ok(fits, 'sixteen digits fit the display');

  for (const k of ['Backspace', 'Backspace']) await page.keyboard.press(k);
  await page.keyboard.press('Delete');
  await page.keyboard.type('215');
  await page.keyboard.press('Enter');
  await maskClosed(page);
  assert.equal(await numberOf(page, 'SollWert(7)'), 215);
  assert.equal(await page.$eval(sel('SollWert(7)'), (e) => getComputedStyle(e).color), 'rgb(0, 128, 0)', 'green like a knob edit');
  assert.ok(!(await page.$(`${sel('SollWert(7)')}.editing`)));

  // Accept and discard look different, and both pictures load.
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.waitForSelector(`${footerKey(11)}:not(:disabled)`);
  const keys = await page.$$eval([footerKey(10), footerKey(11)].join(','), (bs) => bs.map((b) => ({
    caption: b.querySelector('.cap').textContent.replaceAll('\u00ad', ''), src: b.querySelector('img').src })));
  assert.deepEqual(keys.map((k) => k.caption), ['Übernehmen', 'Verwerfen']);
  assert.notEqual(keys[0].src, keys[1].src);
  await page.waitForFunction((ss) => ss.every((s) => { const i = document.querySelector(`${s} img`); return i.complete && i.naturalWidth > 0 && i.naturalHeight > 0; }),
    [footerKey(10), footerKey(11)], { timeout: 5000 });

  // Escape closes without a change: the value it opened with comes back.
  await page.click(sel('SollWert(7)'));
  await maskOpen(page);
  await page.keyboard.type('99');
  await page.keyboard.press('Escape');
  await maskClosed(page);
  assert.equal(await numberOf(page, 'SollWert(7)'), 215);
  // ✕ likewise.
  await page.click(sel('SollWert(7)'));
  await maskOpen(page);
  await page.click('.Eingabemaske button[data-key="9"]');
  await page.click('.Eingabemaske button[data-key="close"]');
  await maskClosed(page);
  assert.equal(await numberOf(page, 'SollWert(7)'), 215);

  await page.click(footerKey(11));
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === v,
    ['SollWert(7)', before]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('refusals come in the operator\'s language', async () => {
  const expected = { de: '300 liegt über der Obergrenze 250', en: '300 is above the upper limit 250',
    ar: 'القيمة 300 أعلى من الحد الأعلى 250' };
  for (const [lang, reason] of Object.entries(expected)) {
    const { context, page } = await session({ lang });
    await page.click(sel('SollWert(1)'));
    await maskOpen(page);
    await page.keyboard.type('300');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.Eingabemaske .reason').textContent !== '');
    assert.equal(await page.textContent('.Eingabemaske .reason'), reason, lang);
    await page.keyboard.press('Escape');
    await maskClosed(page);
    await context.close();
  }
});

test('the lower tolerance widens from -10 to -15 on the machine', async () => {
  const { context, page } = await session();
  await page.click(sel('Key(1)'));
  await page.waitForSelector(`${sel('SollWert(2)')}:not(.hidden)`);
  assert.equal(await numberOf(page, 'SollWert(2)'), -10);
  const blueBefore = await page.$eval(sel('Blau(1)'), (e) => e.getBoundingClientRect().left);
  await page.click(sel('SollWert(2)'));
  await maskOpen(page);
  assert.match(await page.textContent('.Eingabemaske .target'), /-50 … 0 °C/);
  await page.click('.Eingabemaske button[data-key="clear"]');
  for (const k of ['+/-', '1', '5', 'enter']) await page.click(`.Eingabemaske button[data-key="${k}"]`);
  await maskClosed(page);
  assert.equal(await numberOf(page, 'SollWert(2)'), -15);
  await page.click(footerKey(10));
  let write;
  for (let i = 0; i < 50 && !write; i++) {
    write = env.audit().find((e) => e.event === 'set-points' && e.zone === 1);
    if (!write) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(write, 'the write is audited');
  assert.equal(write.new[1], 15, 'the machine keeps the lower tolerance as a positive deviation');
  assert.equal(write.old[1], 10);
  await context.close();

  // Another station reads the machine's band: the blue arrow stands 5 degrees further left.
  const other = await session();
  await other.page.click(sel('Key(1)'));
  await other.page.waitForSelector(`${sel('SollWert(2)')}:not(.hidden)`);
  assert.equal(await numberOf(other.page, 'SollWert(2)'), -15);
  const blueAfter = await other.page.$eval(sel('Blau(1)'), (e) => e.getBoundingClientRect().left);
  assert.ok(blueAfter < blueBefore - 5, `the band widened (${blueBefore} -> ${blueAfter})`);
  await other.context.close();
});

test('the limit entry names its set-point, clears its reason once valid, and Abbrechen leaves no record', async () => {
  for (const [width, height] of [[1280, 1024], [800, 600]]) {
    const { context, page } = await session({ width, height });
    await page.click(footerKey(4));
    await page.waitForSelector(`${sel('SollWert(13)')}:not(.off)`);
    await page.click(sel('SollWert(13)'));
    await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
    const title = await page.textContent('.IniEingabe .title');
    assert.equal(title, `Grenzen: ${await page.textContent(sel('Beschreibung(3)'))} – Soll`);
    assert.equal(await page.textContent('.IniEingabe .bounds'), 'absolut 0 … 400 °C');
    for (const b of ['.IniEingabe button.ok', '.IniEingabe button.cancel']) {
      const box = await page.$eval(b, (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom, r.left, r.right]; });
      assert.ok(box[0] >= 0 && box[1] <= height && box[2] >= 0 && box[3] <= width, `${b} in view at ${width}: ${box}`);
    }
    await page.fill('.IniEingabe input[name=min]', '260');
    await page.fill('.IniEingabe input[name=max]', '100');
    await page.click('.IniEingabe button.ok');
    await page.waitForFunction(() => document.querySelector('.IniEingabe .reason').textContent !== '');
    assert.equal(await page.textContent('.IniEingabe .reason'), 'Das Minimum 260 liegt über dem Maximum 100');
    await page.fill('.IniEingabe input[name=max]', '300');
    assert.equal(await page.$eval('.IniEingabe .reason', (r) => getComputedStyle(r).visibility), 'hidden');
    const records = env.audit().length;
    await page.click('.IniEingabe button.cancel');
    await page.waitForSelector(`${sel('IniEingabe')}.hidden`, { state: 'attached' });
    await page.waitForTimeout(300);
    assert.equal(env.audit().filter((e) => e.event === 'limits').length, 0, 'no limits record for Abbrechen');
    assert.ok(env.audit().length >= records);
    await page.click(footerKey(4));
    await context.close();
  }
});
