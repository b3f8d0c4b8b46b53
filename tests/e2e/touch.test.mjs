// The panel in a technician's hands, at 1280x800, 1024x768, 800x600 and 390x844 in German,
// English and Arabic: what a touch at a control's centre reaches, the texts a station shows in
// its language, text floors and key sizes, the keyboard inside editors, and the
// high-performance colour scheme (the alarm banner, the alarm screen and trends are in
// touch-screens.test.mjs). Screenshots go to artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, copyTree, startHost, openPanel, login, screenshotPath, sel, footerKey, SIZES, LANGS, setLang, reached } from './support.mjs';

const env = useHost();
// A station at 1280x800 in German unless told; a touch panel's set-points may stay locked.
const station = ({ width = 1280, height = 800, lang = 'de', pw, ...o } = {}) =>
  env.station({ width, height, lang, password: pw, unlocked: false, ...o });

test('the limit entry: OK and Abbrechen reached by a touch at their centres, its labels whole, at every size and language', async () => {
  for (const [width, height] of SIZES) {
    const { context, page, errors } = await station({ width, height });
    for (const lang of LANGS) {
      await setLang(page, lang);
      await page.click(footerKey(4));
      await page.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
      await page.click(sel('SollWert(1)'));
      await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
      await page.waitForTimeout(200);
      const where = `${lang} ${width}x${height}`;
      for (const b of ['.IniEingabe button.ok', '.IniEingabe button.cancel']) {
        const r = await reached(page, b);
        assert.ok(r.hit, `${where}: a touch on ${b} reaches ${r.what}`);
      }
      // Every label stays whole and clear of its field.
      const labels = await page.$$eval('.IniEingabe label', (ls) => ls.map((l) => {
        const span = l.querySelector('span'), field = l.querySelector('input, select');
        const range = document.createRange(); range.selectNodeContents(span);
        const t = range.getBoundingClientRect(), f = field.getBoundingClientRect();
        const rtl = getComputedStyle(l).direction === 'rtl';
        return { text: span.textContent, cut: span.scrollWidth > span.clientWidth + 1, meets: rtl ? t.left < f.right - 1 : t.right > f.left + 1 };
      }));
      for (const l of labels) assert.ok(!l.cut && !l.meets, `${where}: label "${l.text}" cut or over its field`);
      if (lang === 'de') assert.equal(labels[0].text, 'Untergrenze (°C)');
      await page.screenshot({ path: screenshotPath(`touch-limits-${lang}-${width}.png`) });
      await page.click('.IniEingabe button.cancel');
      await page.waitForSelector(`${sel('IniEingabe')}.hidden`, { state: 'attached' });
      await page.click(footerKey(4));
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('Anlegen refuses an existing name; the host\'s reasons, fault names and the clock in the station\'s language', async () => {
  const { context, page } = await station();
  await page.click(footerKey(3));
  await page.waitForSelector('tr[data-user="service"]');
  const before = env.audit().length;
  await page.fill('.user-add input[name=name]', 'service');
  await page.fill('.user-add input[name=password]', 'another-password');
  await page.click('.user-add button.add');
  await page.waitForSelector('.add-result.bad');
  assert.match(await page.textContent('.add-result'), /^Diesen Benutzer gibt es schon/);
  assert.equal(await page.$eval('tr[data-user="service"] select.level', (s) => s.value), '5', 'the user keeps its level');
  assert.ok(!env.audit().slice(before).some((e) => /user-/.test(e.event)), 'nothing saved, nothing audited');
  assert.equal(await login((await env.open()).page, 'service', env.password), 200, 'the old password still holds');
  // The host's reasons in German.
  await page.fill('.user-add input[name=name]', 'kurt');
  await page.fill('.user-add input[name=password]', 'kurz');
  await page.click('.user-add button.add');
  await page.waitForFunction(() => /Zeichen/.test(document.querySelector('.add-result').textContent));
  assert.equal(await page.textContent('.add-result'), 'Das Passwort braucht mindestens 8 Zeichen');
  await page.fill('.own-password input[name=old]', 'not-the-password');
  await page.fill('.own-password input[name=new]', 'new-password-1');
  await page.fill('.own-password input[name=repeat]', 'new-password-1');
  await page.waitForTimeout(1100);  // one password hash a second
  await page.click('.own-password button.change');
  await page.waitForSelector('.own-result.bad');
  assert.equal(await page.textContent('.own-result'), 'Falsches Passwort');
  // A reset asks in a password field of its own, never in clear.
  await page.click('tr[data-user="service"] button.reset');
  assert.equal(await page.$eval('dialog.reset-box input', (i) => i.type), 'password');
  await page.click('dialog.reset-box .reset-cancel');
  // Training faults by name, in each language; the Arabic clock in the screen's digits.
  await page.click(footerKey(2));
  await page.waitForSelector('.training-fault');
  const faults = { de: /Fühlerbruch/, en: /sensor break/, ar: /انقطاع المستشعر/ };
  for (const lang of LANGS) {
    await setLang(page, lang);
    await page.click(footerKey(2));
    await page.waitForSelector('.training-fault');
    assert.match(await page.$eval('.training-fault', (s) => s.options[0].textContent), faults[lang], lang);
    await page.screenshot({ path: screenshotPath(`touch-alarms-${lang}-1280.png`) });
  }
  // A header rebuilt for the reading direction shows its clock at the next second.
  await page.waitForFunction(() => document.querySelector('.Header .clock')?.textContent.trim());
  const clock = await page.textContent('.Header .clock');
  assert.match(clock, /^[0-9/.:,\s\u200e\u200f-]+$/, `Arabic clock in Latin digits like the rest: ${clock}`);
  await context.close();
});

test('text floors: labels, captions and the scale\'s numbers 12 px at least, values larger than labels; keypad and footer keys 48 px and reached at their centres', async () => {
  for (const [width, height] of SIZES) {
    for (const lang of width === 800 ? LANGS : ['de']) {
      const { context, page, errors } = await station({ width, height, lang });
      await page.waitForFunction(() => !document.querySelector('.Heizung.nodata'), null, { timeout: 8000 });
      await page.click(sel('Key(1)'));
      await page.waitForSelector(`${sel('SollWert(2)')}:not(.hidden)`);
      await page.waitForTimeout(1200);
      const where = `${lang} ${width}`;
      const sizes = await page.evaluate(() => {
        const panel = document.getElementById('panel');
        const scale = panel.getBoundingClientRect().width / panel.offsetWidth;
        const px = (e) => parseFloat(getComputedStyle(e).fontSize) * (e.closest('#panel') ? scale : 1);
        const of = (id) => { const e = document.querySelector(`[data-id="${id}"] > span`); return e && e.offsetParent ? px(e) : null; };
        const out = { labels: {}, values: {} };
        for (const id of ['BeschreibungIst(1)', 'BeschreibungSoll(1)', 'BeschreibungSoll(2)', 'BeschreibungSoll(6)', 'BeschreibungY(2)', 'Zustand(2)', 'Beschreibung(1)'])
          out.labels[id] = of(id);
        for (const id of ['IstWert(1)', 'SollWert(1)', 'SollWert(2)', 'Y(2)']) out.values[id] = of(id);
        // The scale's numbers, and whether one runs into its neighbour.
        const numbers = [...document.querySelectorAll('[data-id="Bild(1)"] .scale-numbers span')];
        out.scale = numbers.map((n) => px(n));
        out.scaleOverlap = numbers.some((n, i) => i > 0 && n.getBoundingClientRect().left < numbers[i - 1].getBoundingClientRect().right);
        out.captions = [...document.querySelectorAll('.Fußzeile button .cap')].filter((c) => c.textContent).map((c) => [c.textContent, px(c), c.scrollHeight > c.clientHeight + 1 || c.getBoundingClientRect().bottom > c.parentElement.getBoundingClientRect().bottom + 1]);
        return out;
      });
      for (const [id, v] of Object.entries(sizes.labels)) if (v !== null) assert.ok(v >= 11.9, `${where}: ${id} ${v.toFixed(1)} px`);
      assert.equal(sizes.scale.length, 6, `${where}: the scale's numbers`);
      for (const v of sizes.scale) assert.ok(v >= 11.9, `${where}: a scale number ${v.toFixed(1)} px`);
      assert.ok(!sizes.scaleOverlap, `${where}: the scale's numbers run into each other`);
      for (const [t, v, cut] of sizes.captions) assert.ok(v >= 11.9 && !cut, `${where}: caption "${t}" ${v.toFixed(1)} px${cut ? ', cut' : ''}`);
      const biggestLabel = Math.max(sizes.labels['BeschreibungIst(1)'], sizes.labels['BeschreibungSoll(1)']);
      for (const [id, v] of Object.entries(sizes.values)) if (v !== null) assert.ok(v > biggestLabel - 0.01, `${where}: value ${id} ${v.toFixed(1)} px beside labels of ${biggestLabel.toFixed(1)}`);
      for (let k = 1; k <= 11; k++) {
        const r = await reached(page, footerKey(k));
        assert.ok(r.hit && r.w >= 47.5 && r.h >= 47.5, `${where}: footer key ${k} ${r.w.toFixed(0)}x${r.h.toFixed(0)} reaches ${r.what}`);
      }
      await page.click(sel('SollWert(1)'));
      await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
      await page.waitForTimeout(200);
      for (const k of ['7', '0', 'enter', 'close', 'back']) {
        const r = await reached(page, `.Eingabemaske .keys button[data-key="${k}"]`);
        assert.ok(r.hit && r.w >= 47.5 && r.h >= 47.5, `${where}: keypad key ${k} ${r.w.toFixed(0)}x${r.h.toFixed(0)} reaches ${r.what}`);
      }
      await page.screenshot({ path: screenshotPath(`touch-floors-${lang}-${width}.png`) });
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, [], where);
      await context.close();
    }
  }
});

test('HR2\'s greyed Trend and Drucken say why, on touch and on hover, in the station\'s language', async () => {
  const why = { de: 'Für diese Maschine nicht eingerichtet.', en: 'Not set up for this machine.', ar: 'غير مُعدّ لهذه الآلة.' };
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const { context, page, errors } = await station({ width, height });
    await page.click(footerKey(9));
    await page.click('.machine[data-machine="HR2"]');
    await page.waitForFunction(() => document.querySelector('.Header .designation').textContent === 'HR2');
    for (const lang of LANGS) {
      await setLang(page, lang);
      await page.waitForFunction(() => document.querySelector('.Fußzeile button[data-key="7"]')?.disabled);
      for (const k of [7, 8]) {
        const where = `${lang} ${width}: key ${k}`;
        await page.waitForFunction(([key, w]) => document.querySelector(`.Fußzeile button[data-key="${key}"]`).title === w, [k, why[lang]]);
        const r = await reached(page, footerKey(k));
        assert.ok(r.hit, `${where} reaches ${r.what}`);
        await page.$eval('#notice', (n) => { n.hidden = true; });
        const box = await page.$eval(footerKey(k), (b) => { const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; });
        await page.mouse.click(box[0], box[1]);
        await page.waitForSelector('#notice:not([hidden])');
        assert.equal(await page.textContent('#notice-text'), why[lang], where);
        if (k === 7) await page.screenshot({ path: screenshotPath(`touch-hr2-keys-${lang}-${width}.png`) });
      }
      // The keys EX1 has are not greyed for this reason: Heizung and Maschine carry no title.
      assert.equal(await page.$eval(footerKey(1), (b) => b.title), '');
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('keyboard and touch: Enter belongs to the open keypad, Tab stays in it, zones read in their language\'s order, a logged-out touch says why', async () => {
  const { context, page } = await station();
  // A zone key touched, then a set-point, then Enter: the keypad takes it, the zone keeps its view.
  await page.click(sel('Key(2)'));
  await page.click(sel('Key(2)'));
  await page.focus(sel('Key(2)'));
  await page.dispatchEvent(sel('SollWert(7)'), 'pointerdown');
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
  assert.ok(await page.$eval(sel('SollWert(8)'), (e) => e.classList.contains('hidden')), 'zone 2 stays in its normal view');
  // Tab walks the open keypad only.
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.Eingabemaske')), `Tab ${i} left the keypad`);
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
  // Inside a zone Tab runs as the zone is read: top to bottom, left to right in German.
  await page.click(sel('Key(1)'));
  await page.waitForSelector(`${sel('SollWert(2)')}:not(.hidden)`);
  await page.focus(sel('Key(1)'));
  const order = [];
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate(() => { const e = document.activeElement; const r = e.getBoundingClientRect(); return [e.dataset.id || e.className, r.top, r.left, !!e.closest('[data-id="Heizung(1)"]')]; });
    if (!at[3]) break;
    order.push(at);
  }
  assert.ok(order.length >= 6, JSON.stringify(order));
  for (let i = 1; i < order.length; i++) {
    const [a, b] = [order[i - 1], order[i]];
    assert.ok(b[1] > a[1] + 4 || (Math.abs(b[1] - a[1]) <= 4 && b[2] > a[2]), `Tab from ${a[0]} to ${b[0]} runs against reading`);
  }
  await context.close();
  // Logged out: locked set-points are no Tab stops, and a touch on one says to log in first.
  const anon = await station({ user: '' });
  assert.equal(await anon.page.$eval(sel('SollWert(1)'), (e) => e.tabIndex), -1);
  await anon.page.click(sel('SollWert(1)'));
  await anon.page.waitForSelector('#notice:not([hidden])');
  assert.equal(await anon.page.textContent('#notice-text'), 'Bitte zuerst anmelden.');
  await anon.page.click(footerKey(3));
  await anon.page.waitForSelector('#screen[data-screen="users"] .login-first');
  await anon.context.close();
});

test('the high-performance colour scheme is an installation setting; the panel\'s own colours stay the default', async () => {
  const hpTree = copyTree();
  const hp = await startHost(hpTree.tree, { extra: ['--colours', 'high-performance'] });
  try {
    for (const [name, url, pw] of [['panel', env.url, env.password], ['high-performance', hp.url, hp.password]]) {
      const { context, page } = await openPanel(env.browser, url, { width: 1280, height: 800 });
      assert.equal(await login(page, 'service', pw), 200);
      await page.waitForFunction(() => !document.querySelector('.Heizung.nodata'), null, { timeout: 8000 });
      const on = await page.$eval(sel('Zustand(1)'), (e) => getComputedStyle(e).backgroundColor);
      if (name === 'panel') assert.equal(on, 'rgb(47, 191, 58)', 'the panel\'s green "Ein"');
      else assert.equal(on, 'rgb(212, 214, 217)', 'grey for normal');
      await page.screenshot({ path: screenshotPath(`touch-scheme-${name}-1280.png`) });
      await context.close();
    }
  } finally {
    await hp.stop();
    hpTree.remove();
  }
});
