// What a station shows around the panel: no made-up values while it waits for live ones, the
// error list and audit trail as drawers, logging out with a pending change, the idle countdown
// and the reason of a logout the station did not ask for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { useHost, copyTree, startHost, openPanel, login, screenshotPath, sel, footerKey } from './support.mjs';

const env = useHost();

// Watches every change of the page: a zone that is not marked "no data" must never show the
// design's placeholders ("000", "Fehler"), and a zone whose title changes (a new page) must get
// its own actual value in the same change or show "no data".
const watchFalseDisplay = () => {
  window.falseDisplay = [];
  const check = (titled) => {
    for (let z = 1; z <= 6; z++) {
      const zone = document.querySelector(`[data-id="Heizung(${z})"]`);
      if (!zone || zone.classList.contains('nodata')) continue;
      const ist = document.querySelector(`[data-id="IstWert(${z})"]`)?.textContent ?? '';
      const fault = document.querySelector(`[data-id="Fehler(${z})"]`);
      if (/^0+$/.test(ist.trim())) window.falseDisplay.push(`zone ${z} shows ${ist}`);
      if (fault && !fault.classList.contains('hidden') && fault.textContent === 'Fehler') window.falseDisplay.push(`zone ${z} shows Fehler`);
      if (titled.has(z)) window.falseDisplay.push(`zone ${z} kept the old page's value`);
    }
  };
  new MutationObserver((records) => {
    const titled = new Set(), live = new Set();
    for (const r of records) {
      const ctl = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('.ctl');
      const m = /^(Beschreibung|IstWert)\((\d)\)$/.exec(ctl?.dataset.id || '');
      if (m) (m[1] === 'IstWert' ? live : titled).add(Number(m[2]));
    }
    check(new Set([...titled].filter((z) => !live.has(z))));
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
};

test('no zone shows made-up values after load, login, page switch, logout or reload', async () => {
  const { context, page } = await env.station({ init: watchFalseDisplay });
  const title = await page.textContent(sel('Beschreibung(1)'));
  await page.click(footerKey(6));
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t, ['Beschreibung(1)', title]);
  await page.waitForTimeout(400);
  await page.click(footerKey(5));
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent === t, ['Beschreibung(1)', title]);
  await page.click('.Header .loginbtn');
  await page.waitForSelector(`${sel('SollWert(1)')}.off`);
  await page.reload();
  await page.waitForSelector('.ctl.SollWert');
  await page.waitForTimeout(1200);
  assert.deepEqual(await page.evaluate(() => window.falseDisplay), []);
  // Every zone has its live values: none is left waiting.
  assert.equal(await page.$$eval('.Heizung.nodata', (z) => z.length), 0);
  await context.close();
});

test('off and fault have colours of their own, and a broken sensor shows no value', async () => {
  const { context, page } = await env.station();
  await page.waitForSelector(`${sel('SollWert(13)')}:not(.off)`);
  const on = await page.$eval(sel('Zustand(3)'), (e) => getComputedStyle(e).backgroundColor);
  await page.click(sel('SollWert(13)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  await page.keyboard.type('0');
  await page.keyboard.press('Enter');
  await page.click(footerKey(10));
  // A zone with set-point 0 is switched off by its controller.
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent === 'Aus', 'Zustand(3)', { timeout: 8000 });
  const off = await page.$eval(sel('Zustand(3)'), (e) => getComputedStyle(e).backgroundColor);
  assert.notEqual(off, on);
  assert.ok(!['rgb(255, 0, 0)', 'rgb(224, 48, 30)'].includes(off), `off (${off}) is not the fault red`);

  // A training fault on the simulated machine: a sensor break on zone 4, over-temperature on
  // zone 5. Faults are red, unlike off, and a broken sensor shows no actual value at all.
  const training = (zone, fault) => page.evaluate(async ([z, f]) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    await new Promise((r) => { ws.onmessage = () => r(); });
    ws.send(JSON.stringify({ t: 'trainingFault', zone: z, fault: f }));
    await new Promise((r) => setTimeout(r, 200));
    ws.close();
  }, [zone, fault]);
  await training(4, 1);
  await training(5, 3);
  await page.waitForFunction(() => document.querySelector('[data-id="Heizung(4)"]').classList.contains('nosensor'), null, { timeout: 8000 });
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent === 'Störung', 'Zustand(5)', { timeout: 8000 });
  const faultColour = await page.$eval(sel('Zustand(5)'), (e) => getComputedStyle(e).backgroundColor);
  assert.notEqual(faultColour, off, 'fault and off differ');
  assert.notEqual(faultColour, on);
  const sensor = await page.$eval(sel('IstWert(4)'), (e) => [getComputedStyle(e.querySelector('span')).visibility, getComputedStyle(e, '::after').content]);
  assert.deepEqual(sensor, ['hidden', '"– –"'], 'a broken sensor is not "Ist 0"');
  await training(4, 0);
  await training(5, 0);
  await context.close();
});

test('error list and audit trail are drawers below the header that close by button, Escape and a touch beside', async () => {
  const { context, page } = await env.station();
  await page.waitForSelector('.Header .auditbtn:not([hidden])');
  await page.click('.Header .errcount');
  await page.waitForSelector('#errors:not([hidden])');
  assert.ok(await page.isVisible('#errors .empty'), 'an empty list says so');
  assert.equal(await page.textContent('#errors .empty'), 'Keine Fehlermeldungen');
  const headerBottom = await page.$eval('.ctl.Header', (h) => h.getBoundingClientRect().bottom);
  assert.ok(await page.$eval('#errors', (d) => d.getBoundingClientRect().top) >= headerBottom - 1, 'the header stays free');
  // The header's controls stay usable while a drawer is open.
  assert.equal(await page.evaluate(() => { const b = document.querySelector('.Header .auditbtn').getBoundingClientRect();
    return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.className; }), 'auditbtn');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#errors[hidden]', { state: 'attached' });

  await page.click('.Header .auditbtn');
  await page.waitForSelector('#audit:not([hidden])');
  const row = await page.$$eval('#audit-list tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.ok(row.some((c) => c[1] === 'service' && c[2] === 'Anmeldung'), JSON.stringify(row));
  assert.ok(!/[{}"]/.test(await page.textContent('#audit-list')), 'no raw JSON');
  await page.mouse.click(100, 500);  // beside the drawer
  await page.waitForSelector('#audit[hidden]', { state: 'attached' });
  await page.click('.Header .auditbtn');
  await page.click('#audit .drawer-close');
  await page.waitForSelector('#audit[hidden]', { state: 'attached' });
  await context.close();
});

test('Abmelden with a pending change asks first', async () => {
  const { context, page } = await env.station();
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  await page.keyboard.type('150');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click('.Header .loginbtn');
  await page.waitForSelector('#confirm[open]');
  assert.match(await page.textContent('#confirm-text'), /nicht übernommen/);
  await page.click('#confirm-no');
  assert.match(await page.textContent('.Header .user'), /^service/);
  await page.click('.Header .loginbtn');
  await page.click('#confirm-yes');
  await page.waitForFunction(() => !document.querySelector('.Header .user').textContent.startsWith('service'));
  await context.close();
});

test('after a host restart a valid login stays; one the host could not keep is told why it went', async () => {
  const { context, page } = await env.station();
  await new Promise((r) => setTimeout(r, 1000));  // the host keeps its stations every half second
  const seen = await page.evaluate(() => Number(document.body.dataset.snapshots || 0));
  await env.restart();
  await page.waitForFunction((n) => Number(document.body.dataset.snapshots || 0) > n, seen, { timeout: 15000 });
  assert.match(await page.textContent('.Header .user'), /^service/);
  assert.equal(await page.isHidden('#notice'), true);
  // Without the kept stations (a new disk, a removed file) the login is gone, and the station says so.
  const port = env.host.port;
  await env.host.stop();
  rmSync(path.join(env.tree, 'Host', 'stations.json'), { force: true });
  env.host = await startHost(env.tree, { port });
  await page.waitForSelector('#notice:not([hidden])', { timeout: 15000 });
  assert.equal(await page.textContent('#notice-text'), 'Abgemeldet: der Server wurde neu gestartet.');
  await context.close();
});

test('repeated reports fold into one line naming the zone; the idle logout counts down above an open box and a touch stays', async () => {
  // A second installation whose zone 3 has no live-value variable: every refresh reports it.
  const broken = copyTree();
  const vars = path.join(broken.tree, 'Tavrel', 'variables.json');
  const doc = JSON.parse(readFileSync(vars, 'utf8'));
  delete doc.variables['Ch1.EX1_T_heizung<.mEX1_heiz_l_3>'];
  writeFileSync(vars, JSON.stringify(doc));
  // Zone key 1's picture is missing too: it opens a message box.
  rmSync(path.join(broken.tree, 'Tavrel', 'Tavrel_Look_1280.gif'));
  const h = await startHost(broken.tree, { extra: ['--idle-timeout', '1'] });
  try {
    const { context, page } = await openPanel(env.browser, h.url);
    assert.equal(await login(page, 'service', h.password), 200);
    await page.waitForFunction(() => Number(document.querySelector(".Header .errcount .n")?.textContent) >= 3, null, { timeout: 10000 });
    await page.click('.Header .errcount');
    const items = await page.$$eval('#errors-list li', (li) => li.map((l) => l.textContent));
    assert.equal(items.length, 1, JSON.stringify(items));
    assert.match(items[0], /\d+ mal/);
    assert.match(items[0], /Zone 3/);
    assert.match(items[0], /Prozessvariable nicht vorhanden/);
    await page.keyboard.press('Escape');

    // The operator opens a box and walks away: the countdown shows above the box.
    await page.click(sel('Key(1)'));
    await page.waitForSelector('#msgbox[open]');
    await page.waitForSelector('#idle:not([hidden])', { timeout: 40000 });
    assert.match(await page.textContent('#idle'), /Abmeldung wegen Inaktivität in\s+\d+ s/);
    assert.ok(await page.$eval('#idle .overlay-box', (b) => {
      const r = b.getBoundingClientRect();
      return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    }), 'a touch on the countdown reaches it, not the box below');
    await page.screenshot({ path: screenshotPath('idle-over-box-de-1280.png') });
    await page.mouse.click(640, 500);
    await page.waitForSelector('#idle[hidden]', { state: 'attached' });
    assert.ok(await page.$('#msgbox[open]'), 'the box stays for the operator to read');
    await page.click('#msgbox-ok');
    await page.waitForTimeout(1500);
    assert.match(await page.textContent('.Header .user'), /^service/, 'the touch kept the operator logged in');
    await context.close();
  } finally {
    await h.stop();
    broken.remove();
  }
});

test('a host with no room for another station says so in the station language, and lets it in once there is room', async () => {
  const small = copyTree();
  const full = await startHost(small.tree, { extra: ['--max-stations', '2'] });
  const contexts = [];
  try {
    const open = async (lang) => {
      const context = await env.browser.newContext({ viewport: { width: 1024, height: 768 }, locale: lang });
      contexts.push(context);
      const page = await context.newPage();
      await page.goto(full.url + '/');
      return page;
    };
    const first = await open('de'), second = await open('de');
    for (const p of [first, second]) await p.waitForSelector('.ctl.SollWert');
    const third = await open('de');
    await third.waitForSelector('#offline[data-why="hostFull"]:not([hidden])');
    const told = await third.textContent('#offline span');
    assert.match(told, /so viele Stationen/);
    await third.screenshot({ path: screenshotPath('ux-host-full-de-1024.png') });
    assert.equal(await third.$$eval('.ctl.SollWert', (x) => x.length), 0);
    // A browser in Arabic is told in Arabic, though the host never gave it a language.
    const arabic = await open('ar');
    await arabic.waitForSelector('#offline[data-why="hostFull"]:not([hidden])');
    assert.match(await arabic.textContent('#offline span'), /المحطات/);
    await arabic.screenshot({ path: screenshotPath('ux-host-full-ar-1024.png') });
    await contexts.pop().close();
    // One station goes: the waiting one comes in on its next try.
    await contexts[0].close();
    await third.waitForSelector('#offline[hidden]', { state: 'attached', timeout: 15000 });
    await third.waitForSelector('.ctl.SollWert');
    assert.equal(await third.getAttribute('#offline', 'data-why'), '');
  } finally {
    for (const c of contexts) await c.close().catch(() => {});
    await full.stop();
    small.remove();
  }
});
