// The operator panel in a real browser: login, pages, the keypad, the knob, discarding, the
// limits and the refusals, against a host with a seeded simulated machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { useHost, login, screenshotPath, sel, footerKey, keypadKey, numberOf } from './support.mjs';

const env = useHost();
const text = (page, id) => page.textContent(sel(id));

async function typeOnKeypad(page, keys) {
  for (const k of keys) await page.click(keypadKey(k));
}

const value = (page, slot) => numberOf(page, `SollWert(${slot})`);

test('the first start prints the service password', () => {
  assert.ok(env.password);
});

test('a wrong password is refused and the panel stays at level 0', async () => {
  const { context, page } = await env.open();
  assert.equal(await login(page, 'service', 'not-the-password'), 403);
  assert.match(await page.textContent('#login-error'), /\S/);
  assert.ok(await page.$(`${sel('SollWert(1)')}.off`), 'set-points stay locked');
  await context.close();
  assert.ok(env.audit().some((e) => e.event === 'login-failed'));
});

test('log in and page through the four pages', async () => {
  const { context, page } = await env.station();
  const titles = [await text(page, 'Überschrift')];
  for (let p = 2; p <= 4; p++) {
    await page.click(footerKey(6));
    await page.waitForFunction(([id, before]) => document.querySelector(`[data-id="${id}"]`).textContent !== before,
      ['Überschrift', titles[titles.length - 1]]);
    titles.push(await text(page, 'Überschrift'));
  }
  assert.equal(new Set(titles).size, 4, `four different page titles: ${titles}`);
  assert.ok(await page.$eval(footerKey(6), (b) => b.disabled), 'no page after the fourth');
  await page.click(footerKey(5));
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent === t,
    ['Überschrift', titles[2]]);
  // Back on page 1 for the tests that follow.
  await page.click(footerKey(5));
  await page.click(footerKey(5));
  await page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent === t,
    ['Überschrift', titles[0]]);
  assert.ok(env.audit().some((e) => e.event === 'login' && e.user === 'service' && e.level === 5));
  await context.close();
});

test('a typed set-point is accepted into the runtime and the bar follows it', async () => {
  const { context, page } = await env.station();
  // The zones heat up from ambient after the start; a set-point below the actual value then
  // makes the controller switch zone 1 off.
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) > 40, 'IstWert(1)',
    { timeout: 20000 });
  await page.click(sel('SollWert(1)'));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  await typeOnKeypad(page, ['clear', '3', '0', 'enter']);
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 30, 'SollWert(1)');
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  const width = (z) => page.$eval(sel(`Balken(${z})`), (e) => parseFloat(e.style.width));
  await page.click(footerKey(10));

  // The runtime's set-point array of zone 1 now holds 30 (the audit trail records the write).
  await page.waitForFunction(() => true);
  let write;
  for (let i = 0; i < 50 && !write; i++) {
    write = env.audit().find((e) => e.event === 'set-points' && e.zone === 1 && e.new?.[0] === 30);
    if (!write) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(write, 'the write of zone 1 is in the audit trail');
  assert.equal(write.machine, 'EX1');
  assert.equal(write.user, 'service');
  assert.notEqual(write.old[0], 30);

  // The controller takes the new set-point: the output drops to 0 and the bar stops rising,
  // while zone 2 keeps heating.
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 0, 'Y(1)',
    { timeout: 8000 });
  const w1 = await width(1), w2 = await width(2);
  await page.waitForTimeout(3000);
  const d1 = (await width(1)) - w1, d2 = (await width(2)) - w2;
  assert.ok(d1 < 0.5 * d2, `zone 1 falls behind the heating zone 2 (${d1} against ${d2})`);

  // The service user sees the write in the audit view.
  await page.click('.Header .auditbtn');
  await page.waitForFunction(() => /Sollwerte EX1, Zone 1/.test(document.getElementById('audit-list').textContent));
  await context.close();
});

test('a discarded edit reads the set-points back', async () => {
  const { context, page } = await env.station();
  const before = await value(page, 7);
  await page.click(sel('SollWert(7)'));
  await typeOnKeypad(page, ['clear', '1', '9', '9', 'enter']);
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 199, 'SollWert(7)');
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
  await page.waitForSelector(`${footerKey(11)}:not(:disabled)`);
  await page.click(footerKey(11));
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === v,
    ['SollWert(7)', before]);
  assert.ok(env.audit().some((e) => e.event === 'discard' && e.user === 'service'));
  await context.close();
});

test('a value outside the limits is refused', async () => {
  const { context, page } = await env.station();
  const before = await value(page, 19);
  await page.click(sel('SollWert(19)'));
  await typeOnKeypad(page, ['clear', '9', '9', '9', '9', 'enter']);
  await page.waitForFunction(() => document.querySelector('.Eingabemaske .reason').textContent.trim() !== '');
  assert.equal(await value(page, 19), before);
  await page.click('.Eingabemaske button[data-key="close"]');
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
  assert.equal(await value(page, 19), before);
  await context.close();
});

test('dragging a knob changes its set-point', async () => {
  const { context, page } = await env.station();
  const before = await value(page, 13);  // zone 3, set-point 1
  const knob = await page.$(sel('Knopf(3)'));
  const box = await knob.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  for (let dx = 10; dx <= 80; dx += 10) {
    await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2);
    await page.waitForTimeout(30);
  }
  await page.mouse.up();
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) > v,
    ['SollWert(13)', before]);
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  const after = (await knob.boundingBox()).x;
  assert.ok(after > box.x, 'the knob moved with the pointer');
  await page.click(footerKey(11));  // discard
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === v,
    ['SollWert(13)', before]);
  await context.close();
});

test('a locked set-point cannot be edited, not even by a crafted message', async () => {
  const { context, page } = await env.open();  // nobody logged in: level 0
  assert.ok(await page.$(`${sel('SollWert(1)')}.off`));
  const before = await value(page, 1);
  await page.click(sel('SollWert(1)'), { force: true });
  const seen = await page.evaluate(async () => {
    const ws = new WebSocket(`ws://${location.host}/ws?tab=${sessionStorage.getItem('tavrel-tab')}`);
    const messages = [];
    await new Promise((resolve) => { ws.onmessage = (ev) => { messages.push(JSON.parse(ev.data)); if (messages.length === 1) resolve(); }; });
    for (const m of [{ t: 'click', i: 1 }, { t: 'keypad', k: '9' }, { t: 'keypad', k: 'enter' },
      { t: 'footer', k: 10 }, { t: 'click', i: 99 }, { t: 'limits', min: -1e6, max: 1e6, level: 0 },
      { t: 'knob', e: 'down', i: 1, x: 5000 }, { t: 'knob', e: 'move', i: 1, x: 9000 }, { t: 'lang', lang: '../x' }]) {
      ws.send(JSON.stringify(m));
    }
    ws.send('{not json');
    await new Promise((r) => setTimeout(r, 800));
    ws.close();
    return messages.filter((m) => m.t === 'delta').map((m) => m.changes);
  });
  for (const changes of seen) {
    assert.ok(!changes['Eingabemaske']?.visible, 'the input mask never opens');
    assert.ok(!('value' in (changes['SollWert(1)'] || {})), 'the value never changes');
  }
  assert.ok(await page.$(`${sel('Eingabemaske')}.hidden`));
  assert.equal(await value(page, 1), before);
  assert.match(env.host.errors(), /dropped input: set-point 1 is locked or hidden/);
  assert.match(env.host.errors(), /dropped input: keypad input with no input mask open/);
  assert.match(env.host.errors(), /dropped a malformed message/);
  await context.close();
});

function upgrade(origin, cookie) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin };
    if (cookie) headers.Cookie = cookie;
    const req = request({ host: '127.0.0.1', port: env.port, path: '/ws', headers });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

test('a WebSocket from a foreign origin is refused', async () => {
  const own = `http://127.0.0.1:${env.port}`;
  const r = await fetch(`${env.url}/api/session`, { method: 'POST', headers: { Origin: own } });
  const cookie = r.headers.get('set-cookie').split(';')[0];
  assert.match(r.headers.get('set-cookie'), /HttpOnly/);
  assert.match(r.headers.get('set-cookie'), /SameSite=Strict/);
  assert.equal(await upgrade(own, cookie), 101);
  for (const origin of ['http://evil.example', `http://127.0.0.1:${env.port}.evil.example`, `https://127.0.0.1:${env.port}`, 'null']) {
    assert.equal(await upgrade(origin, cookie), 403, origin);
  }
  assert.equal(await upgrade(own, 'tavrel_session=forged.0000'), 403, 'no session');
  const login = await fetch(`${env.url}/api/login`, { method: 'POST', headers: { Origin: 'http://evil.example', Cookie: cookie },
    body: JSON.stringify({ name: 'service', password: env.password }) });
  assert.equal(login.status, 403);
});

test('traversal attempts are refused', async () => {
  assert.equal((await fetch(`${env.url}/pic/${encodeURIComponent('Standard\\F_Exit_1280.gif')}`)).status, 200);
  const attempts = [
    '/pic/..%2F..%2F..%2Fetc%2Fpasswd', '/pic/..%5C..%5Cetc%5Cpasswd.gif', '/pic/%2Fetc%2Fpasswd',
    '/pic/Host%5Cusers.json', '/pic/Host%5Csecret', '/pic/Tavrel%5CTavrel.mdb', '/pic/Tavrel%5C..%5C..%5Cx.gif',
    '/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2fetc%2fpasswd', '/.%2e/CMakeLists.txt', '/app.js%00.html',
  ];
  for (const a of attempts) {
    const status = await new Promise((resolve, reject) => {
      const req = request({ host: '127.0.0.1', port: env.port, path: a }, (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end();
    });
    assert.equal(status, 404, a);
  }
});

test('a lost connection dims the panel and a reconnect brings a fresh snapshot', async () => {
  const { context, page } = await env.open();
  assert.ok(await page.$('#offline[hidden]'));
  env.host.proc.kill('SIGSTOP');
  try {
    const t0 = Date.now();
    await page.waitForSelector('#offline:not([hidden])', { timeout: 4000 });
    assert.ok(Date.now() - t0 < 2600, 'the overlay shows within 2 s of the missed heartbeat');
  } finally {
    env.host.proc.kill('SIGCONT');
  }
  await page.waitForSelector('#offline[hidden]', { state: 'attached', timeout: 8000 });
  await page.waitForSelector(sel('SollWert(1)'));
  await context.close();
});

test('screenshots at 1280 and 1024, in German and Arabic', async () => {
  for (const [width, height] of [[1280, 1024], [1024, 768]]) {
    const { context, page } = await env.open({ width, height });
    await page.waitForTimeout(1200);
    await page.screenshot({ path: screenshotPath(`panel-${width}-de.png`) });
    await page.selectOption('.Header select.lang', 'ar');
    await page.waitForFunction(() => document.documentElement.lang === 'ar');
    await page.waitForSelector(sel('SollWert(1)'));
    await page.waitForTimeout(1200);
    assert.ok(await page.$eval('body', (b) => b.classList.contains('rtl')));
    const title = await text(page, 'Beschreibung(1)');
    assert.match(title, /[\u0600-\u06FF]/, 'zone titles in Arabic');
    assert.equal(await page.$eval('.Eingabemaske .keys', (k) => getComputedStyle(k).direction), 'ltr', 'the keypad keeps its order');
    await page.screenshot({ path: screenshotPath(`panel-${width}-ar.png`) });
    await context.close();
  }
});

test('limits entered by a service user persist after a restart', async () => {
  let { context, page } = await env.station();
  await page.click(footerKey(4));  // limit-entry mode
  await page.waitForSelector(`${sel('SollWert(25)')}:not(.off)`);
  await page.click(sel('SollWert(25)'));
  await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  await page.fill('.IniEingabe input[name=min]', '12.5');
  await page.fill('.IniEingabe input[name=max]', '260');
  await page.selectOption('.IniEingabe select[name=level]', '3');
  await page.click('.IniEingabe button.ok');
  await page.waitForSelector(`${sel('IniEingabe')}.hidden`, { state: 'attached' });
  const entry = env.audit().find((e) => e.event === 'limits');
  assert.ok(entry, 'the change of limits is audited');
  assert.deepEqual(entry.new, { min: 12.5, max: 260, level: 3 });
  await context.close();

  await env.restart({ port: 0 });
  assert.equal(env.host.password, '', 'no new password once users exist');
  ({ context, page } = await env.station());
  await page.click(footerKey(4));
  await page.waitForSelector(`${sel('SollWert(25)')}:not(.off)`);
  await page.click(sel('SollWert(25)'));
  await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  assert.equal(Number(await page.inputValue('.IniEingabe input[name=min]')), 12.5);
  assert.equal(Number(await page.inputValue('.IniEingabe input[name=max]')), 260);
  assert.equal(await page.inputValue('.IniEingabe select[name=level]'), '3');
  await context.close();
});
