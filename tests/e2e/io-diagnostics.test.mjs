// The connection diagnostics behind the machine screen: a Modbus machine that answers and one
// whose host name does not resolve, seen by a service user in German, English and Arabic on a
// touch panel, a small panel and a phone; no key for it below the service level (the host
// refuses the message there as well).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyTree, startHost, launchBrowser, openPanel, login, screenshotPath, writeConnections } from './support.mjs';
import { startPymodbus } from './io-support.mjs';

let tree, host, browser, server;
const footerKey = (k) => `.Fußzeile button[data-key="${k}"]`;

before(async () => {
  tree = copyTree();
  server = await startPymodbus();
  writeConnections(tree.tree, {
    EX1: { kind: 'modbus-tcp', host: '127.0.0.1', port: server.port, pollMs: 250, map: { zones: 12 } },
    HR2: { kind: 'modbus-tcp', host: 'no-such-controller.invalid', port: 502 },
  });
  host = await startHost(tree.tree);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.stop();
  tree?.remove();
});

// A touch at the centre of the element reaches it.
async function touch(page, selector) {
  const ok = await page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && (hit === e || e.contains(hit));
  });
  assert.ok(ok, `${selector} can be touched at its centre`);
  await page.click(selector);
}

async function openDiagnostics(page) {
  await page.click(footerKey(9));
  await page.waitForSelector('#screen[data-screen="machines"] .open-connections');
  await page.waitForTimeout(200);  // placed between header and footer
  await page.screenshot({ path: screenshotPath('io-diagnostics-machines.png') });
  await touch(page, '#screen .open-connections');
  await page.waitForSelector('#screen[data-screen="connections"] .connection[data-machine="HR2"]');
}

// The state's reason and the last error, both of them the name that does not resolve.
const UNRESOLVED = {
  de: [/ZustandKeine VerbindungGrundDer Name no-such-controller\.invalid lässt sich nicht auflösen/,
    /Letzter FehlerDer Name no-such-controller\.invalid lässt sich nicht auflösen ·/],
  en: [/StateNo connectionReasonThe name no-such-controller\.invalid does not resolve/,
    /Last errorThe name no-such-controller\.invalid does not resolve \(.+\) ·/],
  ar: [/الحالةلا يوجد اتصالالسببتعذّر تحليل الاسم no-such-controller\.invalid/, /آخر خطأ.*تعذّر تحليل الاسم no-such-controller\.invalid ·/],
};

test('each machine\'s connection, its figures and its zones, in words', async () => {
  const { context, page } = await openPanel(browser, host.url, { width: 1280, height: 800 });
  assert.equal(await login(page, 'service', host.password), 200);
  await openDiagnostics(page);
  const card = (bez) => `.connection[data-machine="${bez}"]`;
  await page.waitForFunction((c) => /\d+(\.\d)? ms \/ \d/.test(document.querySelector(c).textContent), card('EX1'));
  const ex1 = await page.textContent(card('EX1'));
  assert.match(ex1, /modbus-tcp 127\.0\.0\.1:\d+ unit 1/);
  assert.match(ex1, /Verbunden/);
  assert.match(ex1, /Letzte gute Abfrage/);
  const zones = await page.$$eval(`${card('EX1')} .zone-quality .zq`, (els) => els.map((e) => e.className));
  assert.equal(zones.length, 24);
  assert.ok(zones.slice(0, 12).every((c) => c.includes('live')), zones.join());
  assert.ok(zones.slice(12).every((c) => c.includes('not-mapped')), 'zones beyond the map are not mapped');
  await page.waitForFunction((c) => /auflösen/.test(document.querySelector(c).textContent), card('HR2'), { timeout: 15000 })
    .catch(() => {});
  const hr2 = await page.textContent(card('HR2'));
  assert.match(hr2, /Der Name no-such-controller\.invalid lässt sich nicht auflösen/, 'a name that does not resolve says so');
  assert.doesNotMatch(hr2, /abgewiesen|resolve/, 'in German, and not as a refused connection');
  assert.ok(await page.$eval(card('HR2'), (e) => e.classList.contains('down')));
  await context.close();
  // Each size a station of its own (a panel opens at its size), each language on it.
  for (const [w, h] of [[1280, 800], [1024, 768], [800, 600], [390, 844]]) {
    const station = await openPanel(browser, host.url, { width: w, height: h });
    assert.equal(await login(station.page, 'service', host.password), 200);
    for (const lang of ['de', 'en', 'ar']) {
      const p = station.page;
      await p.selectOption('.Header select.lang', lang);
      await p.waitForFunction((l) => document.documentElement.lang === l, lang);
      if (!(await p.$('#screen[data-screen="connections"]'))) await openDiagnostics(p);
      await p.waitForSelector('.connection[data-machine="EX1"] dd');
      await p.waitForTimeout(300);
      // The reason and the last error in the station's language, whatever the host's log says.
      const hr2 = await p.textContent(card('HR2'));
      for (const re of UNRESOLVED[lang]) assert.match(hr2, re, `${lang}: ${hr2}`);
      await p.screenshot({ path: screenshotPath(`io-diagnostics-${w}-${lang}.png`) });
      // The screen starts below the header, wrapped or not, and its key takes a touch.
      const gap = await p.evaluate(() => document.querySelector('#screen').getBoundingClientRect().top
        - document.querySelector('.ctl.Header').getBoundingClientRect().bottom);
      assert.ok(Math.abs(gap) < 1, `the screen starts at the header's bottom at ${w} ${lang} (${gap} px)`);
      const back = await p.$eval('#screen .back-machines', (e) => {
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && (hit === e || e.contains(hit));
      });
      assert.ok(back, `the machine key of the diagnostics is reached at its centre at ${w} ${lang}`);
      // Nothing wider than the screen: the cards wrap.
      const overflow = await p.$eval('#screen .connection-list', (e) => e.scrollWidth - e.clientWidth);
      assert.ok(overflow <= 1, `no sideways scrolling at ${w} (${overflow} px)`);
    }
    await station.context.close();
  }
});

test('below the service level the diagnostics are not shown', async () => {
  const { context, page } = await openPanel(browser, host.url);
  await page.click(footerKey(9));
  await page.waitForSelector('#screen[data-screen="machines"]');
  assert.equal(await page.$('#screen .open-connections'), null, 'no key for the diagnostics');
  await context.close();
});
