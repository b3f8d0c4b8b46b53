// The host's screens in a real browser: alarms raised by the simulated machine and seen on two
// stations, Heizung and Ende, the machine switch, trends from the history database after a
// restart, users added in the browser, and the set-point sheet printed to PDF by Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { useHost, login, screenshotPath, footerKey } from './support.mjs';

const env = useHost({ host: { extra: ['--deviation-delay', '5'] } });
const screenOpen = (page, name) => page.waitForSelector(`#screen[data-screen="${name}"]`);

// A station with the alarm banner shown: logged in as the user, or nobody's with no name.
async function station(name = 'service', password = env.password, options) {
  const s = name ? await env.station({ user: name, password, unlocked: false, ...options }) : await env.open(options);
  await s.page.waitForSelector('.Header .alarm-banner');
  return s;
}

async function openAlarms(page) {
  await page.click(footerKey(2));
  await screenOpen(page, 'alarms');
}

test('an alarm of the simulated machine, acknowledged on one station, is acknowledged on the other', async () => {
  const a = await station();
  const b = await station('');  // nobody logged in: sees the list, may not acknowledge
  await openAlarms(a.page);
  await b.page.click('.Header .alarm-banner .alarm-text');  // the banner opens the list too
  await screenOpen(b.page, 'alarms');

  await a.page.selectOption('.training-zone', '3');
  await a.page.selectOption('.training-fault', '2');
  await a.page.click('.training-raise');
  const row = 'tr.alarm.unack-active';
  await a.page.waitForSelector(row);
  await b.page.waitForSelector(row);
  assert.match(await b.page.textContent(`${row} td.text`), /Heizung defekt/);
  assert.equal(await b.page.textContent('.alarm-banner .count'), '1 aktiv, 1 nicht quittiert');
  assert.match(await b.page.textContent('.alarm-banner .newest'), /EX1 Zylinder 3: Heizung defekt/);
  assert.equal(await b.page.$(`${row} button.ack`), null, 'level 0 has no acknowledge button');

  await a.page.click(`${row} button.ack`);
  await b.page.waitForSelector('tr.alarm.ack-active');
  assert.match(await b.page.textContent('tr.alarm.ack-active'), /von service/);
  assert.ok(env.audit().some((e) => e.event === 'alarm-ack' && e.user === 'service' && e.alarms[0].zone === 3));
  assert.ok(env.audit().some((e) => e.event === 'training-fault' && e.zone === 3 && e.fault === 2));

  // The cause returns: acknowledged and returned is closed, on both stations.
  await a.page.click('.training-clear');
  await b.page.waitForSelector('tr.alarm.normal');
  assert.equal(await a.page.$$eval('tr.alarm', (r) => r.length), 1, 'one alarm in the list, now in its history');
  await a.context.close();
  await b.context.close();
});

test('alarms mark their page and zone; filters, acknowledge a zone, CSV', async () => {
  const { context, page } = await station();
  await openAlarms(page);
  for (const zone of ['2', '9']) {
    await page.selectOption('.training-zone', zone);
    await page.selectOption('.training-fault', '3');
    await page.click('.training-raise');
  }
  await page.waitForFunction(() => document.querySelectorAll('tr.alarm.unack-active').length === 2);
  await page.click(footerKey(1));  // Heizung: back to the zone panel
  await page.waitForSelector('#screen[hidden]', { state: 'attached' });
  await page.waitForSelector('[data-id="Heizung(2)"].zone-alarm');
  assert.equal(await page.$('[data-id="Heizung(3)"].zone-alarm'), null);
  await page.waitForSelector(`${footerKey(6)}.alarm-mark`);  // zone 9 is on page 2
  await page.waitForSelector('[data-id="Zustand(2)"].zone-fault');
  assert.equal(await page.$('[data-id="Zustand(1)"].zone-fault'), null);

  await openAlarms(page);
  await page.selectOption('.zone-filter', 'EX1/9');
  assert.equal(await page.$$eval('tr.alarm', (r) => r.length), 1);
  const download = page.waitForEvent('download');
  await page.click('.toolbar .csv');
  const csv = readFileSync(await (await download).path(), 'utf8');
  assert.match(csv, /Übertemperatur/);
  assert.equal(csv.trim().split('\r\n').length, 2, 'a head and the one alarm shown');
  await page.click('.ack-zone');
  await page.waitForSelector('tr.alarm.ack-active');
  await page.selectOption('.zone-filter', '');
  await page.selectOption('.state-filter', 'unack-active');
  assert.equal(await page.$$eval('tr.alarm', (r) => r.length), 1, 'zone 2 still unacknowledged');
  await page.click('.ack-shown');
  await page.waitForFunction(() => !document.querySelector('tr.alarm.unack-active'));
  for (const zone of ['2', '9']) {
    await page.selectOption('.training-zone', zone);
    await page.click('.training-clear');
  }
  await page.waitForFunction(() => document.querySelector('.alarm-banner .count').textContent === 'Keine Alarme');
  await context.close();
});

test('the CSV guard keeps formulas out of a spreadsheet and numbers as they are', async () => {
  const { context, page } = await station(null);
  const cases = [
    ['-2+3+cmd|\' /C calc\'!A0', "'-2+3+cmd|' /C calc'!A0"],
    ['=HYPERLINK("x")', `"'=HYPERLINK(""x"")"`],
    ['+1+1', "'+1+1"], ['@SUM(A1)', "'@SUM(A1)"], ['\tcmd', "'\tcmd"], ['-', "'-"],
    ['-12.5', '-12.5'], ['+5', '+5'], ['-1e3', '-1e3'], ['-0,5', '-0,5'], [-10, '-10'],
    ['EX1', 'EX1'], ['a;b', '"a;b"'], [null, ''],
  ];
  const got = await page.evaluate(async (values) => {
    const { csvField } = await import('/screens/words.js');
    return values.map(csvField);
  }, cases.map(([v]) => v));
  cases.forEach(([v, want], i) => assert.equal(got[i], want, `cell ${JSON.stringify(v)}`));
  await context.close();
});

test('Heizung returns to the panel and Ende asks, then logs out', async () => {
  const { context, page } = await station();
  await openAlarms(page);
  await page.click(footerKey(1));
  await page.waitForSelector('#screen[hidden]', { state: 'attached' });
  await page.click(footerKey(11));
  await page.waitForSelector('dialog#ende[open]');
  await page.click('dialog#ende .no');
  assert.match(await page.textContent('.Header .user'), /^service/);
  await page.click(footerKey(11));
  await page.click('dialog#ende .yes');
  await page.waitForFunction(() => !document.querySelector('.Header .user').textContent.startsWith('service'));
  assert.ok(env.audit().some((e) => e.event === 'logout' && e.reason === 'operator'));
  await context.close();
});

test('key 9 switches this station to HR2; the other stays on EX1', async () => {
  const a = await station();
  const b = await station();
  await a.page.click(footerKey(9));
  await screenOpen(a.page, 'machines');
  await a.page.click('.machine[data-machine="HR2"]');
  await a.page.waitForFunction(() => document.querySelector('.Header .designation').textContent === 'HR2');
  await a.page.waitForFunction(() => /HR2/.test(document.querySelector('[data-id="Überschrift"]')?.textContent || ''));
  assert.equal(await b.page.textContent('.Header .designation'), 'EX1');
  assert.match(await a.page.textContent('.Header .user'), /^service/, 'still logged in');
  // The machine holds across a language change (a new panel).
  await a.page.selectOption('.Header select.lang', 'en');
  await a.page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.equal(await a.page.textContent('.Header .designation'), 'HR2');
  await a.page.click(footerKey(9));
  await a.page.click('.machine[data-machine="EX1"]');
  await a.page.waitForFunction(() => document.querySelector('.Header .designation').textContent === 'EX1');
  await a.context.close();
  await b.context.close();
});

test('a user added in the browser logs in; own password change; level and removal', async () => {
  const admin = await station();
  await admin.page.click(footerKey(3));
  await screenOpen(admin.page, 'users');
  await admin.page.waitForSelector('tr[data-user="service"]');
  await admin.page.fill('.user-add input[name=name]', 'bert');
  await admin.page.selectOption('.user-add select[name=level]', '2');
  await admin.page.fill('.user-add input[name=password]', 'bert-first-pw');
  await admin.page.click('.user-add button.add');
  await admin.page.waitForSelector('tr[data-user="bert"]');
  assert.ok(env.audit().some((e) => e.event === 'user-created' && e.name === 'bert' && e.user === 'service'));

  const bert = await station('bert', 'bert-first-pw');
  assert.match(await bert.page.textContent('.Header .user'), /bert \(2\)/);
  await bert.page.click(footerKey(3));
  await screenOpen(bert.page, 'users');
  assert.equal(await bert.page.$('.user-list'), null, 'level 2 manages no users');
  await bert.page.fill('.own-password input[name=old]', 'wrong');
  await bert.page.fill('.own-password input[name=new]', 'bert-second-pw');
  await bert.page.fill('.own-password input[name=repeat]', 'bert-second-pw');
  await bert.page.click('.own-password button.change');
  await bert.page.waitForSelector('.own-result.bad');
  await bert.page.waitForTimeout(1100);  // a station gets one password hash a second
  await bert.page.fill('.own-password input[name=old]', 'bert-first-pw');
  await bert.page.fill('.own-password input[name=new]', 'bert-second-pw');
  await bert.page.fill('.own-password input[name=repeat]', 'bert-second-pw');
  await bert.page.click('.own-password button.change');
  await bert.page.waitForSelector('.own-result.ok');
  await bert.context.close();

  await admin.page.selectOption('tr[data-user="bert"] select.level', '4');
  await admin.page.waitForFunction(() => document.querySelector('tr[data-user="bert"] select.level').value === '4');
  const again = await env.open();
  assert.equal(await login(again.page, 'bert', 'bert-first-pw'), 403, 'the old password is gone');
  await again.page.click('#login-cancel');
  assert.equal(await login(again.page, 'bert', 'bert-second-pw'), 200);
  await again.page.waitForFunction(() => /bert \(4\)/.test(document.querySelector('.Header .user').textContent));
  await again.context.close();

  admin.page.once('dialog', (d) => d.accept());
  await admin.page.click('tr[data-user="bert"] button.remove');
  await admin.page.waitForFunction(() => !document.querySelector('tr[data-user="bert"]'));
  assert.ok(env.audit().some((e) => e.event === 'user-removed' && e.name === 'bert'));
  await admin.context.close();
});

test('the set-point sheet prints to an A4 PDF and saves as CSV', async () => {
  const { context, page } = await station();
  await page.click(footerKey(8));
  await screenOpen(page, 'sheet');
  await page.waitForSelector('table.sheet tr[data-zone="24"]');
  assert.equal(await page.textContent('table.sheet tr[data-zone="1"] td.value'), '180');
  assert.match(await page.textContent('.sheet-head'), /EX1.*service/s);
  const pdf = await page.pdf({ format: 'A4', landscape: true, printBackground: true, preferCSSPageSize: true });
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  writeFileSync(screenshotPath('sheet.pdf'), pdf);
  const download = page.waitForEvent('download');
  await page.click('.toolbar .csv');
  const csv = readFileSync(await (await download).path(), 'utf8').trim().split('\r\n');
  assert.equal(csv.length, 2 + 24, 'machine line, head and 24 zones');
  assert.match(csv[2], /^1;180;-?\d+;\d+;[0-5];-10;/, 'zone 1: set-point with limits and level, then the lower tolerance as the panel shows it');
  await context.close();
});

test('screenshots of each screen at 1280 and 1024, in German and Arabic', async () => {
  const admin = await station();
  await openAlarms(admin.page);
  await admin.page.selectOption('.training-zone', '4');
  await admin.page.click('.training-raise');
  await admin.page.waitForSelector('tr.alarm.unack-active');
  for (const [width, height] of [[1280, 1024], [1024, 768]]) {
    const { context, page } = await station('service', env.password, { width, height });
    for (const lang of ['de', 'ar']) {
      await page.selectOption('.Header select.lang', lang);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.waitForSelector('.Header .alarm-banner');
      await page.waitForFunction(() => !document.querySelector('.alarm-banner').classList.contains('quiet'));
      for (const [key, name] of [[2, 'alarms'], [7, 'trends'], [9, 'machines'], [3, 'users'], [8, 'sheet']]) {
        await page.click(footerKey(key));
        await screenOpen(page, name);
        if (name === 'trends') await page.waitForSelector('.trend-grid[data-loaded]');
        if (name === 'sheet') await page.waitForSelector('table.sheet tr[data-zone="24"]');
        await page.waitForTimeout(300);
        await page.screenshot({ path: screenshotPath(`screen-${name}-${width}-${lang}.png`) });
      }
      await page.click(footerKey(1));
    }
    await context.close();
  }
  await admin.page.click(footerKey(2));
  await admin.page.click('.training-clear');
  await admin.context.close();
});

// Last: it restarts the host.
test('a trend is drawn from the history after a restart', async () => {
  await new Promise((r) => setTimeout(r, 3000));  // a few seconds of samples
  await env.restart();
  const { context, page } = await station();
  await page.click(footerKey(7));
  await screenOpen(page, 'trends');
  await page.waitForSelector('.trend-grid[data-loaded]');
  const points = await page.$$eval('.trend', (t) => t.map((x) => Number(x.dataset.points || 0)));
  assert.equal(points.length, 6);
  assert.ok(points.every((n) => n >= 2), `every zone has history: ${points}`);
  const firstTime = await page.evaluate(() => {
    const u = document.querySelector('.trend .uplot');
    return !!u;
  });
  assert.ok(firstTime, 'uPlot drew the chart');
  // The zone's own trend, from its actual value on the panel.
  await page.click(footerKey(1));
  await page.click('[data-id="IstWert(2)"]');
  await screenOpen(page, 'trends');
  await page.waitForSelector('.trend-grid.single .trend[data-zone="2"]');
  await page.click('.range[data-ms="3600000"]');
  await page.waitForSelector('.trend-grid[data-loaded]');
  await page.screenshot({ path: screenshotPath('screen-zone-trend-1280-de.png') });
  await context.close();
});
