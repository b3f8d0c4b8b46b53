// Floods from other addresses while an operator works: trends and set-point sheets asked for
// in bulk, machine switches, password guesses through the password change. The operator's
// page key is answered during each flood and after it, and the host answers HTTP at once
// when the flood stops (no queued work left to go through).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request as httpRequest } from 'node:http';
import { copyTree, startHost, launchBrowser, openPanel, login, post, loginCookie, auditEntries, eventually } from './support.mjs';
import { openWs } from './wsclient.mjs';

let tree, host, browser, station;

const footerKey = (k) => `.Fußzeile button[data-key="${k}"]`;


// The time from a page key to the page's new title, in ms; Infinity when it took longer than `bound`.
async function click(page, bound) {
  const title = () => page.textContent('[data-id="Überschrift"]');
  const before = await title();
  const key = (await page.$eval(footerKey(6), (b) => b.disabled)) ? 5 : 6;
  const t0 = Date.now();
  await page.click(footerKey(key), { timeout: bound });
  try {
    await page.waitForFunction((b) => document.querySelector('[data-id="Überschrift"]').textContent !== b, before,
      { timeout: bound, polling: 10 });
  } catch {
    return Infinity;
  }
  return Date.now() - t0;
}

async function clicks(page, n, bound) {
  const times = [];
  for (let i = 0; i < n; i++) times.push(await click(page, bound));
  return times;
}

// Tabs from `addresses` loopback addresses, `tabs` each, anonymous unless `cookieOf` logs them in.
async function floodTabs({ addresses, tabs, first = 30, cookieOf }) {
  const out = [];
  for (let a = 0; a < addresses; a++) {
    const localAddress = `127.0.0.${first + a}`;
    const cookie = cookieOf ? await cookieOf(localAddress) : (await post(host.port, '/api/session', { localAddress })).cookie;
    for (let t = 0; t < tabs; t++) out.push(await openWs({ port: host.port, cookie, localAddress }));
  }
  for (const ws of out) assert.ok(await ws.waitFor((m) => m.t === 'snapshot', 5000), 'a flooding tab has its panel');
  return out;
}

// Sends `message(n)` from every tab every `period` ms until stop() is called.
function flood(tabs, message, period) {
  let n = 0;
  const timer = setInterval(() => { for (const ws of tabs) ws.send(JSON.stringify(message(++n))); }, period);
  return () => { clearInterval(timer); for (const ws of tabs) ws.close(); };
}

function httpAnswers(bound) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const req = httpRequest({ host: '127.0.0.1', port: host.port, path: '/', agent: false, timeout: bound }, (res) => {
      res.resume();
      res.on('end', () => resolve(Date.now() - t0));
    });
    req.on('timeout', () => { req.destroy(); resolve(Infinity); });
    req.on('error', () => resolve(Infinity));
    req.end();
  });
}

// The flood runs while the operator clicks, then stops; the clicks after it are as quick.
async function duringAndAfter(name, start) {
  const stop = await start();
  let during;
  try {
    during = await clicks(station.page, 8, 2000);
  } finally {
    await stop();  // also when a click fails: a flood left running keeps the file from ending
  }
  const http = await httpAnswers(2000);
  const afterwards = await clicks(station.page, 4, 1000);
  assert.ok(during.every(Number.isFinite), `${name}: every click answered during the flood (${during})`);
  assert.ok(Number.isFinite(http), `${name}: the host answers HTTP when the flood stops`);
  assert.ok(afterwards.every(Number.isFinite), `${name}: every click answered after the flood (${afterwards})`);
}

before(async () => {
  tree = copyTree();
  host = await startHost(tree.tree);
  browser = await launchBrowser();
  station = await openPanel(browser, host.url);
  assert.equal(await login(station.page, 'service', host.password), 200);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  tree?.remove();
});

test('trends of every zone over a month from 16 anonymous tabs', async () => {
  const zones = Array.from({ length: 24 }, (_, i) => i + 1);
  await duringAndAfter('trend', async () => {
    const tabs = await floodTabs({ addresses: 4, tabs: 4 });
    return flood(tabs, (n) => ({ t: 'trend', req: n, machine: 'EX1', zones, from: Date.now() - 31 * 86400000, to: Date.now(), columns: 4000 }), 100);
  });
});

test('set-point sheets from ten addresses', async () => {
  await duringAndAfter('sheet', async () => flood(await floodTabs({ addresses: 10, tabs: 1, first: 40 }), () => ({ t: 'sheet' }), 20));
});

test('machine switches from one address', async () => {
  await duringAndAfter('machine', async () => flood(await floodTabs({ addresses: 1, tabs: 4, first: 60 }), (n) => ({ t: 'machine', n: (n % 2) + 1 }), 20));
});

test('password guesses from 30 tabs of logged-in browsers are slowed down like logins', async () => {
  const cookieOf = (localAddress) => loginCookie(host.port, { password: host.password, localAddress });
  const refused = () => auditEntries(tree.tree).filter((e) => e.event === 'password-change-refused');
  const t0 = Date.now();
  await duringAndAfter('password', async () => {
    const stop = flood(await floodTabs({ addresses: 2, tabs: 15, first: 70, cookieOf }),
      (n) => ({ t: 'password', old: `guess${n}`, new: 'another-password' }), 500);
    // The flood goes on until the first guesses were checked: on a busy machine the checker
    // may take longer than the operator's clicks.
    return async () => {
      await eventually(() => refused().length >= 3, 'the first guesses were checked', 20000);
      stop();
    };
  });
  const seconds = (Date.now() - t0) / 1000;
  const checked = refused();
  // Three free guesses an address, then a wait that doubles: 1, 2, 4, 8 s ...
  assert.ok(checked.length <= 2 * (4 + Math.log2(seconds + 1)), `${checked.length} guesses checked in ${seconds} s from two addresses`);
});
