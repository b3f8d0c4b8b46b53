// Message boxes: a modal dialog in the browser; while it is open the panel's timer keeps
// running and the panel's other input waits until OK. Also the user command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { useHost, login, sel } from './support.mjs';

const env = useHost({
  users: [['anna', 2, 'anna-secret-1']],
  // The zone key's service-view picture is missing: the picture loader says so in a box.
  prepare: (tree) => rmSync(path.join(tree, 'Tavrel', 'Tavrel_Look_1280.gif')),
});

test('users are managed on the command line and log in with their level', async () => {
  const users = (...args) => env.users('temporary-pw\n', ...args);
  assert.match(users('list').stdout, /^anna\t2$/m);
  assert.doesNotMatch(users('list').stdout, /^service/m, 'no service user made when users exist');
  assert.notEqual(users('add', 'bad name', '1').status, 0);
  assert.notEqual(users('add', 'bob', '7').status, 0);
  assert.equal(users('add', 'bob', '1').status, 0);
  assert.match(users('list').stdout, /^bob\t1$/m);
  assert.equal(users('remove', 'bob').status, 0);
  assert.doesNotMatch(users('list').stdout, /^bob/m);
  assert.notEqual(users('remove', 'bob').status, 0);

  const { context, page } = await env.open();
  assert.equal(await login(page, 'anna', 'anna-secret-1'), 200);
  await page.waitForFunction(() => document.querySelector('.Header .user').textContent === 'anna (2)');
  assert.ok(await page.$('.Header .auditbtn[hidden]'), 'the audit view is for service users only');
  await page.click('.Header .loginbtn');  // log out
  await page.waitForFunction(() => document.querySelector('.Header .loginbtn').textContent !== 'Abmelden');
  await context.close();
});

test('a message box holds the panel input back until OK while the timer runs on', async () => {
  const { context, page } = await env.open();
  const title = await page.textContent(sel('Überschrift'));
  await page.click(sel('Key(1)'));
  await page.waitForSelector('#msgbox[open]');
  // The operator reads what is wrong in the station's language; the path is in the server's log.
  assert.equal(await page.textContent('#msgbox-text'), 'Ein Bild der Installation fehlt; das Protokoll des Servers nennt es.');
  assert.match(env.host.errors(), /Picture '\/.*Tavrel_Look_1280\.gif' can not be loaded/);
  assert.equal(await page.$eval('#msgbox-text', (e) => e.children.length), 0, 'the text is text');

  // Input sent past the dialog (the page itself is blocked by it) to this tab's panel waits
  // on the server, as long as its connection stays (a closed one's input is dropped).
  await page.evaluate(async () => {
    const ws = new WebSocket(`ws://${location.host}/ws?tab=${sessionStorage.getItem('tavrel-tab')}`);
    await new Promise((r) => { ws.onmessage = () => r(); });
    ws.send(JSON.stringify({ t: 'footer', k: 6 }));
    window.pastTheDialog = ws;
  });
  const live = await page.textContent(sel('IstWert(2)'));
  await page.waitForFunction(([id, v]) => document.querySelector(`[data-id="${id}"]`).textContent !== v,
    ['IstWert(2)', live], { timeout: 5000 });
  assert.equal(await page.textContent(sel('Überschrift')), title, 'the page key waits');

  await page.click('#msgbox-ok');
  await page.waitForSelector('#msgbox:not([open])', { state: 'attached' });
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t,
    ['Überschrift', title]);
  await page.evaluate(() => window.pastTheDialog.close());
  // The same picture missing again on this panel is not told a second time.
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.click(sel('Key(2)'));
  await page.waitForSelector(`${sel('SollWert(8)')}:not(.hidden)`);
  assert.ok(await page.$('#msgbox:not([open])'), 'one message for a missing picture');
  assert.deepEqual(errors, []);
  await context.close();
});
