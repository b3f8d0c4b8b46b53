// An MQTT machine on the connection diagnostics: Debian's mosquitto with tavrel-sim as the
// controller. A service user accepts a set-point and finds the figures that mean something for
// MQTT (the last message, messages per minute, commands sent, confirmed and not, the command's
// round trip to the controller's confirmation) in German, English and Arabic at four sizes; with
// the broker gone, the header's flag and the screen say why in the station's language.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, sel, footerKey, writeConnections, eventually, screenshotPath } from './support.mjs';
import { startMosquitto, startTavrelSim } from './io-support.mjs';

let broker, sim;

const env = useHost({
  async prepare(tree) {
    broker = await startMosquitto();
    sim = await startTavrelSim(['--mqtt', `127.0.0.1:${broker.port}`, '--machine', 'EX1', '--prefix', 'plant']);
    writeConnections(tree, { EX1: { kind: 'mqtt', port: broker.port, prefix: 'plant/EX1', periodMs: 500 } });
  },
});

after(async () => {
  await sim?.stop();
  await broker?.stop();
  broker?.remove();
});

const SIZES = [[1280, 800], [1024, 768], [800, 600], [390, 844]];
const card = '.connection[data-machine="EX1"]';

// A touch at the element's centre reaches it.
async function touchable(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && !!hit && (hit === e || e.contains(hit));
  });
}

async function openDiagnostics(page) {
  await page.click(footerKey(9));
  await page.waitForSelector('#screen[data-screen="machines"] .open-connections');
  assert.ok(await touchable(page, '#screen .open-connections'), 'the diagnostics key takes a touch at its centre');
  await page.click('#screen .open-connections');
  await page.waitForSelector(`#screen[data-screen="connections"] ${card} dd`);
}

// The rows of the machine's card, label to value.
const rows = (page) => page.$eval(card, (c) => Object.fromEntries([...c.querySelectorAll('dt')]
  .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));

async function setLang(page, lang) {
  if ((await page.evaluate(() => document.documentElement.lang)) === lang) return;
  await page.selectOption('.Header select.lang', lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

const WORDS = {
  de: { last: 'Letzte Nachricht', messages: 'Nachrichten je Minute', commands: 'Befehle / bestätigt / nicht bestätigt je Minute',
    trip: 'Befehl bis Bestätigung p50 / p99', state: 'Zustand', notConnected: 'Keine Verbindung', reason: 'Grund',
    refused: /^Verbindung von 127\.0\.0\.1:\d+ abgewiesen \(an diesem Port lauscht nichts\)$/ },
  en: { last: 'Last message', messages: 'Messages per minute', commands: 'Commands / confirmed / not confirmed per minute',
    trip: 'Command to confirmation p50 / p99', state: 'State', notConnected: 'No connection', reason: 'Reason',
    refused: /^[Cc]onnection refused by 127\.0\.0\.1:\d+ \(nothing listens on that port\)$/ },
  ar: { last: 'آخر رسالة', messages: 'الرسائل في الدقيقة', commands: 'الأوامر / المؤكدة / غير المؤكدة في الدقيقة',
    trip: 'من الأمر إلى التأكيد p50 / p99', state: 'الحالة', notConnected: 'لا يوجد اتصال', reason: 'السبب',
    refused: /^رفض 127\.0\.0\.1:\d+ الاتصال \(لا شيء يستمع على هذا المنفذ\)$/ },
};

test('an MQTT machine\'s messages, commands and their round trip, at four sizes in three languages', async () => {
  const { context, page } = await env.station();
  await page.waitForFunction((id) => !Number.isNaN(parseFloat(document.querySelector(`[data-id="${id}"]`).textContent)),
    'IstWert(1)', { timeout: 10000 });
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', '1', '9', '5']) await page.click(`.Eingabemaske button[data-key="${k}"]`);
  await page.click('.Eingabemaske button[data-key="enter"]');
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
  await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.machine === 'EX1'), 'the command confirmed');
  await context.close();

  for (const [w, h] of SIZES) {
    const station = await env.station({ width: w, height: h, unlocked: false });
    const p = station.page;
    for (const lang of ['de', 'en', 'ar']) {
      await setLang(p, lang);
      if (!(await p.$('#screen[data-screen="connections"]'))) await openDiagnostics(p);
      const words = WORDS[lang];
      await p.waitForFunction(([c, label]) => [...document.querySelectorAll(`${c} dt`)].some((d) => d.textContent === label),
        [card, words.messages]);
      const r = await rows(p);
      assert.ok(Number(r[words.messages]) > 0, `${lang}: messages per minute ${r[words.messages]}`);
      assert.equal(r[words.commands], '1 / 1 / 0', `${lang}: one command sent and confirmed`);
      assert.match(r[words.trip], /^\d+(\.\d)? ms \/ \d+(\.\d)? ms$/, `${lang}: the command's round trip`);
      assert.match(r[words.last], /\(\d+ s\)$/, `${lang}: the last message's age`);
      assert.ok(!Object.keys(r).some((k) => /Anfragen|Requests|الطلبات/.test(k)), `${lang}: no request counters for MQTT`);
      await p.waitForTimeout(200);
      await p.screenshot({ path: screenshotPath(`io-mqtt-diagnostics-${w}-${lang}.png`) });
      assert.ok(await touchable(p, '#screen .back-machines'), `the machine key is reached at its centre at ${w} ${lang}`);
      const overflow = await p.$eval('#screen .connection-list', (e) => e.scrollWidth - e.clientWidth);
      assert.ok(overflow <= 1, `no sideways scrolling at ${w} ${lang} (${overflow} px)`);
      // No label runs into its value.
      const overlap = await p.$eval(card, (c) => [...c.querySelectorAll('dt')].filter((dt) => {
        const a = dt.getBoundingClientRect(), b = dt.nextElementSibling.getBoundingClientRect();
        return a.right > b.left + 1 && b.right > a.left + 1 && a.bottom > b.top + 1 && b.bottom > a.top + 1;
      }).map((dt) => dt.textContent));
      assert.deepEqual(overlap, [], `labels clear of their values at ${w} ${lang}`);
    }
    await station.context.close();
  }
});

test('with the broker gone, the flag and the screen say why in the station\'s language', async () => {
  await broker.stop();
  for (const [w, h] of SIZES) {
    const station = await env.station({ width: w, height: h, unlocked: false });
    const p = station.page;
    for (const lang of ['de', 'en', 'ar']) {
      await setLang(p, lang);
      if (!(await p.$('#screen[data-screen="connections"]'))) await openDiagnostics(p);
      const words = WORDS[lang];
      // Lost first, then each new attempt refused: nothing listens on the broker's port now.
      // The state and its reason in rows of their own, so that neither says the other again.
      await p.waitForFunction(([c, label, re]) => {
        const dt = [...document.querySelectorAll(`${c} dt`)].find((d) => d.textContent === label);
        return dt && new RegExp(re).test(dt.nextElementSibling.textContent);
      }, [card, words.reason, words.refused.source], { timeout: 15000 });
      assert.equal((await rows(p))[words.state], words.notConnected, `${lang}: the state alone`);
      const title = await p.$eval('.Header .ioflag', (e) => e.title);
      assert.match(title.split('\n')[0], new RegExp(`^EX1: ${words.refused.source.slice(1)}`), `${lang}: ${title}`);
      assert.ok(await p.$eval('.Header .ioflag', (e) => !e.hidden && e.getBoundingClientRect().width > 0), 'the flag shows');
      await p.screenshot({ path: screenshotPath(`io-mqtt-refused-${w}-${lang}.png`) });
    }
    await station.context.close();
  }
  // The host's own log keeps English.
  assert.match(env.host.errors(), /EX1 .*not connected: connection refused by 127\.0\.0\.1:\d+ \(nothing listens on that port\)/);
});
