// The host's screens on touch panels, at 1280x800, 1024x768, 800x600 and 390x844 in German,
// English and Arabic: the alarm banner and what it counts, the banner beside a lost
// connection's flag with every button of the alarm screen reached at its centre, and trends
// on a touch screen. Screenshots go to artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, copyTree, startHost, openPanel, login, screenshotPath, sel, footerKey, writeConnections, freePort, SIZES, LANGS, setLang, reached } from './support.mjs';

const env = useHost();
// A station at 1280x800 in German unless told; a touch panel's set-points may stay locked.
const station = ({ width = 1280, height = 800, lang = 'de', pw, ...o } = {}) =>
  env.station({ width, height, lang, password: pw, unlocked: false, ...o });

test('the alarm banner says what it counts on every size; the error reports have a symbol and name of their own', async () => {
  const service = await station();
  for (const [width, height] of SIZES) {
    const { context, page } = await station({ width, height, user: '' });
    const banner = '.Header .alarm-banner .alarm-text';
    assert.ok((await reached(page, banner)).hit, `the banner is there at ${width}`);
    assert.equal(await page.textContent(`${banner} .count`), 'Keine Alarme');
    const px = await page.$eval(banner, (b) => parseFloat(getComputedStyle(b).fontSize) * (b.getBoundingClientRect().height / b.offsetHeight));
    assert.ok(px >= (width === 1280 ? 18 : 14), `banner text ${px.toFixed(1)} px at ${width}`);
    assert.equal(await page.textContent('.Header .errcount .name'), 'Fehler');
    assert.notEqual(await page.textContent('.Header .errcount .sym'), '⚠');
    // On a phone the actual value is the zone's largest number.
    if (width < 600) {
      const size = (id) => page.$eval(`${sel(id)} > span`, (e) => parseFloat(getComputedStyle(e).fontSize));
      assert.ok(await size('IstWert(1)') > await size('SollWert(1)'), 'actual larger than set-point on the phone');
    }
    await context.close();
  }
  // One alarm, then acknowledged: the banner names both states.
  const { page } = service;
  await page.click(footerKey(2));
  await page.selectOption('.training-zone', '4');
  await page.click('.training-raise');
  await page.waitForFunction(() => document.querySelector('.alarm-banner .count').textContent === '1 aktiv, 1 nicht quittiert');
  await page.click('tr.alarm.unack-active button.ack');
  await page.waitForFunction(() => document.querySelector('.alarm-banner .count').textContent === '1 aktiv, quittiert');
  const phone = await station({ width: 390, height: 844, user: '' });
  await phone.page.waitForFunction(() => document.querySelector('.alarm-banner .count')?.textContent === '1 aktiv, quittiert');
  await phone.page.screenshot({ path: screenshotPath('touch-banner-de-390.png') });
  await page.screenshot({ path: screenshotPath('touch-banner-de-1280.png') });
  await page.click('.training-clear');
  await phone.context.close();
  await service.context.close();
});

test('with a machine\'s connection lost the banner keeps its whole words, and every button of the alarm screen is reached at its centre', async () => {
  // EX1 simulated, HR2 at a loopback port where nothing listens: the header carries the flag.
  const lostTree = copyTree();
  writeConnections(lostTree.tree, { EX1: { kind: 'sim' }, HR2: { kind: 'modbus-tcp', host: '127.0.0.1', port: await freePort(), pollMs: 250 } });
  const lost = await startHost(lostTree.tree);
  const open = async (width, height) => {
    const s = await openPanel(env.browser, lost.url, { width, height });
    assert.equal(await login(s.page, 'service', lost.password), 200);
    await s.page.waitForSelector('.Header .ioflag:not([hidden])', { timeout: 15000 });
    return s;
  };
  try {
    // The lost connection's alarm and a training alarm, neither acknowledged: the banner's longest words.
    const service = await open(1280, 800);
    await service.page.click(footerKey(2));
    await service.page.selectOption('.training-zone', '4');
    await service.page.click('.training-raise');
    const counts = { de: '2 aktiv, 2 nicht quittiert', en: '2 active, 2 unacknowledged', ar: '2 نشط, 2 غير مُقر' };
    for (const [width, height] of SIZES) {
      const { context, page } = await open(width, height);
      for (const lang of LANGS) {
        await setLang(page, lang);
        const where = `${lang} ${width}x${height}`;
        if (counts[lang]) {
          await page.waitForFunction((c) => document.querySelector('.alarm-banner .count')?.textContent === c, counts[lang], { timeout: 5000 })
            .catch(() => {});
          assert.equal(await page.textContent('.alarm-banner .count'), counts[lang], where);
        }
        await page.waitForTimeout(150);
        const b = await page.$eval('.Header .alarm-banner .alarm-text', (e) => {
          const c = e.querySelector('.count'), r = c.getBoundingClientRect(), o = e.getBoundingClientRect();
          const range = document.createRange(); range.selectNodeContents(c);
          const t = range.getBoundingClientRect();
          return {
            text: c.textContent,
            whole: c.scrollWidth <= c.clientWidth + 1 && t.left >= o.left - 1 && t.right <= o.right + 1 && t.top >= o.top - 1 && t.bottom <= o.bottom + 1
              && o.left >= -1 && o.right <= innerWidth + 1,
            px: parseFloat(getComputedStyle(c).fontSize),
          };
        });
        await page.screenshot({ path: screenshotPath(`touch-lost-banner-${lang}-${width}.png`) });
        assert.ok(b.whole, `${where}: the banner's "${b.text}" is cut`);
        assert.ok(b.px >= (width === 1280 ? 18 : 14), `${where}: banner text ${b.px} px`);
        assert.ok((await reached(page, '.Header .alarm-banner .alarm-text')).hit, `${where}: the banner is touched`);
        // The header's own keys stay inside the window beside it.
        const out = await page.$$eval('.Header button, .Header select', (es) => es.filter((e) => e.offsetParent)
          .filter((e) => { const r = e.getBoundingClientRect(); return r.left < -0.5 || r.right > innerWidth + 0.5; }).map((e) => e.className));
        assert.deepEqual(out, [], `${where}: header keys beyond the window`);
        // The alarm screen: every button inside the window and reached by a touch at its centre.
        await page.click('.Header .alarm-banner .alarm-text');
        await page.waitForSelector('#screen[data-screen="alarms"] tr.alarm button.ack');
        await page.waitForTimeout(200);
        // Every key, a key of a long list scrolled to as a finger would (the list renders anew as
        // alarms change, so each is found by its place).
        const keys = () => [...document.querySelectorAll('#screen button')].filter((x) => x.offsetParent);
        const names = await page.evaluate(`(${keys})().map((x) => x.className || x.textContent)`);
        assert.ok(names.includes('ack'), `${where}: the list's Acknowledge button among ${names}`);
        await page.screenshot({ path: screenshotPath(`touch-lost-alarms-${lang}-${width}.png`) });
        // The list itself never runs past the screen's right edge (nothing to pan sideways to).
        assert.ok(await page.$eval('#screen .scroll', (e) => e.scrollWidth <= e.clientWidth + 1), `${where}: the list is wider than the screen`);
        for (let i = 0; i < names.length; i++) {
          const r = await page.evaluate(`((e) => {
            e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
            const r = e.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { inside: r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
              hit: !!hit && (hit === e || e.contains(hit)), what: hit ? hit.tagName + '.' + hit.className : 'nothing' };
          })((${keys})()[${i}])`);
          assert.ok(r.inside, `${where}: button ${names[i]} reaches past the window`);
          assert.ok(r.hit, `${where}: a touch on button ${names[i]} reaches ${r.what}`);
        }
        await page.click(footerKey(1));
        await page.waitForSelector('#screen[hidden]', { state: 'attached' });
      }
      await context.close();
    }
    await service.context.close();
  } finally {
    await lost.stop();
    lostTree.remove();
  }
});

test('trends on a touch screen: plots of a readable size, whole legends, a touched zone across the screen, a drag pans', async () => {
  for (const [width, height] of [[1024, 768], [800, 600], [390, 844]]) {
    for (const lang of width === 390 ? ['de'] : LANGS) {
      const { context, page, errors } = await station({ width, height, lang });
      await page.click(footerKey(7));
      await page.waitForSelector('.trend-grid[data-loaded]');
      await page.waitForTimeout(300);
      const where = `${lang} ${width}`;
      const plot = await page.$eval('.trend[data-zone="1"] .u-over', (o) => { const r = o.getBoundingClientRect(); return [r.width, r.height]; });
      if (width > 600) assert.ok(plot[0] >= (width > 800 ? 180 : 130) && plot[1] >= (width > 800 ? 100 : 90), `${where}: a zone's plot is ${plot}`);
      // The whole chart, both axes included, lies inside the screen.
      const out = await page.$$eval('.trend .uplot', (us) => us.some((u) => u.getBoundingClientRect().right > innerWidth + 1 || u.getBoundingClientRect().left < -1));
      assert.ok(!out, `${where}: a chart reaches past the screen`);
      const key = await page.$eval('.trend-key', (k) => ({ n: k.querySelectorAll('.key-item').length, cut: k.scrollWidth > k.clientWidth + 1 }));
      assert.deepEqual(key, { n: 5, cut: false }, `${where}: the key`);
      const colours = await page.$$eval('.trend-key .key-item i', (is) => is.map((i) => getComputedStyle(i).borderTopColor));
      assert.ok(new Set(colours).size >= 3 && !colours.includes('rgb(0, 0, 0)'), `${where}: the key's lines in their colours ${colours}`);
      assert.equal(await page.textContent('.trend[data-zone="1"] .trend-title'), await page.textContent(sel('Beschreibung(1)')));
      if (lang === 'ar') {
        const x = (z) => page.$eval(`.trend[data-zone="${z}"]`, (e) => e.getBoundingClientRect().left);
        assert.ok(await x(1) > await x(2), 'zone 1 on the right, as on the panel');
      }
      await page.screenshot({ path: screenshotPath(`touch-trend-${lang}-${width}.png`) });
      // A tap on a zone's chart gives it the screen; its legend wraps whole.
      await page.click('.trend[data-zone="2"] .u-over');
      await page.waitForSelector('.trend-grid.single .trend[data-zone="2"]');
      await page.waitForSelector('.trend-grid[data-loaded]');
      await page.waitForTimeout(300);
      const single = await page.$eval('.trend-grid.single .u-over', (o) => o.getBoundingClientRect().width);
      const screenW = await page.$eval('#screen', (s) => s.getBoundingClientRect().width);
      assert.ok(single > screenW * 0.6, `${where}: the zone's plot ${single} of ${screenW}`);
      const legend = await page.$eval('.trend-grid.single .u-legend', (l) => l.scrollWidth <= l.clientWidth + 1 && l.getBoundingClientRect().bottom <= l.closest('.trend').getBoundingClientRect().bottom + 1);
      assert.ok(legend, `${where}: the legend wraps inside its chart`);
      if (width === 1024 && lang === 'de') {
        // A drag to the right brings earlier times: live ends and the range moves back.
        const o = await page.$eval('.trend-grid.single .u-over', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
        const before = await page.evaluate(() => document.querySelector('.span-text').textContent);
        await page.mouse.move(o[0] + o[2] * 0.3, o[1] + o[3] / 2);
        await page.mouse.down();
        await page.mouse.move(o[0] + o[2] * 0.7, o[1] + o[3] / 2, { steps: 5 });
        await page.mouse.up();
        await page.waitForFunction((b) => document.querySelector('.span-text').textContent !== b, before);
        assert.equal(await page.$eval('.screen button.live', (b) => b.classList.contains('on')), false, 'panned: not live');
        await page.screenshot({ path: screenshotPath('touch-trend-zone-de-1024.png') });
      }
      assert.deepEqual(errors, [], where);
      await context.close();
    }
  }
});
