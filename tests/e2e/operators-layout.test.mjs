// Two operators on one set-point, at 1280x800, 1024x768, 800x600 and 390x844 in German,
// English and Arabic: the zone's note naming who changed the value under an edit, and the box
// that asks before an accept over it, neither clipped, overlapping or out of reach; Enter
// takes the safe answer. Screenshots of both go to artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, sel, footerKey, whenNumber, typeSetPoint, acceptSetPoint, reachable, SIZES, LANGS } from './support.mjs';

const env = useHost({ users: [['op1', 3, 'op1-pass'], ['lead3', 5, 'lead3-pass']] });
const question = '#msgbox[open].question';
const lead = (options) => env.station({ user: 'lead3', password: 'lead3-pass', ...options });
const operator = (options) => env.station({ user: 'op1', password: 'op1-pass', ...options });

// Whether two boxes overlap on the page.
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// The note and the question at every size and in every language: nothing clipped, overlapping
// or out of reach.
test('the note and the question fit at 1280, 1024, 800 and 390 px in de, en and ar', async () => {
  const words = { de: /geändert von/, en: /changed by/, ar: /غيّرها/ };
  let value = 150;
  for (const [width, height] of SIZES) {
    for (const lang of LANGS) {
      const a = await lead();
      const b = await operator({ width, height, lang });
      value += 1;
      await typeSetPoint(b.page, 13, String(value + 40));
      await acceptSetPoint(a.page, 13, String(value));
      await b.page.waitForSelector(`${sel('Heizung(3)')} .others`);
      const note = `${sel('Heizung(3)')} .others`;
      assert.match(await b.page.textContent(note), words[lang]);
      const fits = await b.page.$eval(note, (e) => e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1);
      assert.ok(fits, `the note is not clipped at ${width} ${lang}`);
      const noteBox = await (await b.page.$(note)).boundingBox();
      for (const other of ['Key(3)', 'SollWert(13)', 'IstWert(3)']) {
        const box = await (await b.page.$(sel(other))).boundingBox();
        assert.ok(!overlaps(noteBox, box), `the note leaves ${other} free at ${width} ${lang}`);
      }
      await b.page.screenshot({ path: screenshotPath(`operators-note-${lang}-${width}.png`) });
      await b.page.click(footerKey(10));
      await b.page.waitForSelector(question);
      for (const s of ['#msgbox .answer-0', '#msgbox .answer-1']) assert.ok(await reachable(b.page, s), `${s} at ${width} ${lang}`);
      const box = await (await b.page.$('#msgbox')).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width + 1 && box.y >= 0 && box.y + box.height <= height + 1, `the box fits at ${width} ${lang}`);
      await b.page.screenshot({ path: screenshotPath(`operators-question-${lang}-${width}.png`) });
      // Keyboard: the safe answer has the focus, Enter takes it.
      assert.equal(await b.page.evaluate(() => document.activeElement?.dataset.answer), '0');
      await b.page.keyboard.press('Enter');
      await whenNumber(b.page, 'SollWert(13)', value);
      await a.context.close();
      await b.context.close();
    }
  }
});
