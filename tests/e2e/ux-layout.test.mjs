// Texts, sizes, touch and keyboard: in German, English and Arabic at 1280, 1024 and 800 no label
// meets or loses its value; phones get one zone per row; every target is a fingertip wide; Tab
// walks the panel in reading order. Screenshots of every language and size go to artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, sel } from './support.mjs';

const env = useHost();
const LANGS = ['de', 'en', 'ar'];
const DESKTOP = [[1280, 1024], [1024, 768], [800, 600]];

// A service station in the language and size, its zones showing live values.
async function station(lang, width, height) {
  const s = await env.station({ lang, width, height });
  await s.page.waitForFunction(() => !document.querySelector('.Heizung.nodata'), null, { timeout: 5000 });
  return s;
}

// Every shown label and value of every zone: text boxes, and whether each text fits its control.
const measure = () => {
  const out = [];
  for (let z = 1; z <= 6; z++) {
    const ids = [`BeschreibungIst(${z})`, `IstWert(${z})`, `BeschreibungY(${z})`, `Y(${z})`];
    for (let s = 1; s <= 6; s++) ids.push(`BeschreibungSoll(${(z - 1) * 6 + s})`, `SollWert(${(z - 1) * 6 + s})`);
    const items = [];
    for (const id of ids) {
      const el = document.querySelector(`[data-id="${id}"]`);
      if (!el || el.classList.contains('hidden') || !el.offsetParent) continue;
      const span = el.querySelector('span');
      if (!span || !span.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(span);
      const t = range.getBoundingClientRect(), box = el.getBoundingClientRect();
      items.push({ id, label: id.startsWith('Beschreibung'), text: span.textContent,
        t: [t.left, t.top, t.right, t.bottom], box: [box.left, box.top, box.right, box.bottom] });
    }
    out.push(items);
  }
  return out;
};
const meets = (a, b) => a[0] < b[2] - 0.5 && b[0] < a[2] - 0.5 && a[1] < b[3] - 0.5 && b[1] < a[3] - 0.5;

test('no label meets a value or loses its text, in every language at 1280, 1024 and 800', async () => {
  for (const lang of LANGS) {
    for (const [width, height] of DESKTOP) {
      const { context, page, errors } = await station(lang, width, height);
      for (const z of [1, 2]) await page.click(sel(`Key(${z})`));  // two zones in their service view
      await page.waitForSelector(`${sel('SollWert(8)')}:not(.hidden)`);
      await page.waitForTimeout(300);
      const where = `${lang} ${width}`;
      for (const items of await page.evaluate(measure)) {
        for (const a of items) {
          // The text stays inside its own control (1 px for rounding).
          assert.ok(a.t[0] >= a.box[0] - 1 && a.t[2] <= a.box[2] + 1, `${where}: ${a.id} "${a.text}" is clipped`);
          for (const b of items) {
            if (a === b || !a.label) continue;
            assert.ok(!meets(a.t, b.t), `${where}: "${a.text}" (${a.id}) meets "${b.text}" (${b.id})`);
          }
        }
      }
      // Footer captions stay whole too.
      const cut = await page.$$eval('.Fußzeile button .cap', (caps) => caps.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent));
      assert.deepEqual(cut, [], `${where}: footer captions cut`);
      // Units and one decimal on the actual value; the output says what it is.
      assert.match(await page.textContent(sel('IstWert(3)')), /^-?\d+\.\d °C$/);
      assert.match(await page.textContent(sel('Y(3)')), /^\d+(\.\d+)? %$/);
      assert.notEqual(await page.textContent(sel('BeschreibungY(3)')), 'Y:');
      await page.screenshot({ path: screenshotPath(`ux-${lang}-${width}.png`) });
      assert.deepEqual(errors, [], where);
      await context.close();
    }
  }
});

test('Arabic mirrors the screen; numbers, scale and keypad keep their order', async () => {
  const { context, page } = await station('ar', 1280, 1024);
  const x = (id) => page.$eval(sel(id), (e) => e.getBoundingClientRect().left);
  assert.ok(await x('Heizung(1)') > await x('Heizung(2)'), 'zone 1 on the right');
  assert.ok(await x('IstWert(1)') > await x('Bild(1)'), 'values right of the scale');
  const footer = await page.$$eval('.Fußzeile button', (b) => b.map((e) => e.getBoundingClientRect().left));
  assert.ok(footer[0] > footer[10], 'footer key 1 on the right');
  const header = await page.$eval('.Header', (h) => [h.querySelector('.designation').getBoundingClientRect().left,
    h.querySelector('.loginbtn').getBoundingClientRect().left]);
  assert.ok(header[0] > header[1], 'header mirrored');
  assert.equal(await page.evaluate(() => document.querySelector('[data-id="Überschrift"]').textContent.match(/\d \/ \d/)?.[0]), '1 / 4');
  await page.click(sel('SollWert(7)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  const keys = await page.$$eval('.Eingabemaske .keys button', (b) => b.slice(0, 3).map((e) => [e.textContent, e.getBoundingClientRect().left]));
  assert.deepEqual(keys.map((k) => k[0]), ['7', '8', '9']);
  assert.ok(keys[0][1] < keys[1][1] && keys[1][1] < keys[2][1], 'keypad keeps its order');
  const pad = await page.$eval(sel('Eingabemaske'), (e) => e.getBoundingClientRect().left);
  const own = await page.$eval(sel('Heizung(2)'), (e) => e.getBoundingClientRect().right);
  assert.ok(pad >= own - 1, 'the keypad opens over the other column, not over the zone it edits');
  await page.keyboard.press('Escape');
  await page.click('.Fußzeile button[data-key="4"]');
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  assert.equal(await page.$eval(sel('IniEingabe'), (e) => getComputedStyle(e).direction), 'rtl');
  await page.click('.IniEingabe button.cancel');
  await page.click('.Fußzeile button[data-key="4"]');
  await context.close();
});

test('phones: one zone per row, full-width keypad, footer as a bar, the login fits', async () => {
  for (const lang of LANGS) {
    for (const [width, height] of [[390, 844], [360, 740]]) {
      const { context, page, errors } = await station(lang, width, height);
      const r = (q) => page.$eval(q, (e) => { const b = e.getBoundingClientRect(); return { l: b.left, t: b.top, r: b.right, b: b.bottom, w: b.width }; });
      const z1 = await r(sel('Heizung(1)')), z2 = await r(sel('Heizung(2)'));
      assert.ok(Math.abs(z1.l - z2.l) < 1 && z2.t > z1.b - 1, `${lang} ${width}: zone 2 below zone 1`);
      assert.ok(z1.w > width * 0.9, 'a zone spans the screen');
      const ist = await page.$eval(sel('IstWert(1)'), (e) => parseFloat(getComputedStyle(e).fontSize) * e.getBoundingClientRect().height / e.offsetHeight);
      assert.ok(ist >= 16, `large actual values (${ist} px)`);
      const footer = await r('.ctl.Fußzeile');
      assert.ok(Math.abs(footer.b - height) < 1 && footer.w >= width - 1, 'the footer is a bar at the bottom');
      if (width === 390) await page.screenshot({ path: screenshotPath(`ux-${lang}-390.png`) });
      await page.click(sel('SollWert(1)'));
      await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
      const pad = await r(sel('Eingabemaske'));
      assert.ok(pad.w >= width - 1 && pad.b <= height + 1, `full-width keypad (${pad.w})`);
      const key = await r('.Eingabemaske .keys button');
      assert.ok(key.w >= 40, 'keypad keys for fingers');
      if (width === 390) await page.screenshot({ path: screenshotPath(`ux-${lang}-390-keypad.png`) });
      await page.keyboard.press('Escape');
      await page.click('.Header .loginbtn');  // log out
      await page.waitForFunction(() => !document.querySelector('.Header .user').textContent.startsWith('service'));
      await page.click('.Header .loginbtn');
      await page.waitForSelector('#login[open]');
      const dlg = await r('#login');
      assert.ok(dlg.l >= 0 && dlg.r <= width && dlg.b <= height, `the login fits (${JSON.stringify(dlg)})`);
      assert.deepEqual(errors, []);
      await context.close();
    }
  }
});

test('every target is at least 9 mm on every size', async () => {
  const mm9 = 34;  // CSS px at 96 per inch
  for (const [width, height] of [...DESKTOP, [390, 844]]) {
    const { context, page } = await station('de', width, height);
    const targets = [sel('SollWert(1)'), sel('Key(1)'), sel('Knopf(1)'), '.Fußzeile button[data-key="6"]', '.Header .loginbtn',
      '.Header select.lang'];
    for (const t of targets) {
      const ok = await page.$eval(t, (e, half) => {
        const b = e.getBoundingClientRect(), cx = b.left + b.width / 2, cy = b.top + b.height / 2;
        return [[-half, 0], [half, 0], [0, -half], [0, half]].every(([dx, dy]) => {
          const hit = document.elementFromPoint(cx + dx, cy + dy);
          return hit && (hit === e || e.contains(hit));
        });
      }, mm9 / 2 - 0.5);
      assert.ok(ok, `${t} at ${width}: a target of 9 mm`);
    }
    await context.close();
  }
});

test('Tab walks set-points, zone keys, knobs and footer in reading order with a visible ring; arrows move a knob', async () => {
  const { context, page } = await station('de', 1280, 1024);
  await page.focus('.Header .loginbtn');
  const order = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement === document.body)) break;
    order.push(await page.evaluate(() => {
      const e = document.activeElement;
      const ring = getComputedStyle(e).outlineStyle !== 'none' && parseFloat(getComputedStyle(e).outlineWidth) >= 3;
      return { id: e.dataset.id || (e.closest('.Fußzeile') ? `F${e.dataset.key}` : e.className), ring };
    }));
  }
  assert.deepEqual(order.filter((o) => !o.ring), [], 'a focus ring on everything Tab reaches');
  const ids = order.map((o) => o.id);
  const at = (id) => ids.indexOf(id);
  for (const id of ['SollWert(1)', 'Key(1)', 'Knopf(1)', 'SollWert(7)', 'Knopf(2)', 'SollWert(31)', 'Knopf(6)']) assert.ok(at(id) >= 0, `${id} in ${ids}`);
  assert.ok(at('SollWert(1)') < at('SollWert(7)') && at('SollWert(7)') < at('SollWert(13)') && at('Knopf(6)') < ids.findIndex((x) => /^F/.test(x)),
    `reading order: ${ids}`);
  const before = await page.$eval(sel('SollWert(1)'), (e) => parseFloat(e.textContent));
  await page.focus(sel('Knopf(1)'));
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((v) => parseFloat(document.querySelector('[data-id="SollWert(1)"]').textContent) === v + 1, before);
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((v) => parseFloat(document.querySelector('[data-id="SollWert(1)"]').textContent) === v - 1, before);
  await page.click('.Fußzeile button[data-key="11"]');
  await context.close();
});
