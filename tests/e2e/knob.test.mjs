// The knob in a real browser: it moves with the pointer before the host answers, to where
// the host then puts it (within the scale and the set-point's limits), and after the drag
// only the host's position remains.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, login, sel, footerKey } from './support.mjs';

const env = useHost();

// What the page shows of a knob: the host's left (CSS px), the client's offset, its value.
const knobState = (page, z) => page.evaluate((z) => {
  const el = document.querySelector(`[data-id="Knopf(${z})"]`);
  const v = document.querySelector(`[data-id="SollWert(${(z - 1) * 6 + 1})"]`).textContent;
  return { left: el.style.left, transform: el.style.transform, x: el.getBoundingClientRect().x, value: parseFloat(v) };
}, z);

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

test('a dragged knob is shown where the host puts it, before and after its answer', async () => {
  const { context, page } = await env.station();
  await page.waitForSelector(`${sel('Knopf(4)')}:not(.off)`);
  const box = await (await page.$('[data-id="Knopf(4)"]')).boundingBox();
  const y = box.y + box.height / 2;
  let x = box.x + box.width / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  // Steps right, left, and far past the scale's upper end: each time the knob has moved
  // within the pointer's frame, and once the host has answered, its guess was the host's place.
  for (const dx of [15, 30, -20, 2000]) {
    const before = await knobState(page, 4);
    x += dx;
    await page.mouse.move(x, y);
    const shown = await knobState(page, 4);
    assert.notEqual(shown.x, before.x, `moved by ${dx} px before any answer`);
    await page.waitForFunction(([z, left]) =>
      document.querySelector(`[data-id="Knopf(${z})"]`).style.left !== left, [4, before.left]);
    await frame(page);
    const answered = await knobState(page, 4);
    assert.equal(answered.transform, '', `after ${dx} px the host's left is the guessed one`);
    assert.equal(answered.x, shown.x);
  }
  await page.mouse.up();
  await page.waitForTimeout(400);
  const end = await knobState(page, 4);
  assert.equal(end.transform, '');
  await page.click(footerKey(11));  // discard
  await context.close();
});

test('a drag the host never answers ends where the host has the knob', async () => {
  // The knob's messages are lost on the way: the guess may not outlive the drag.
  const { context, page } = await env.open({
    route: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => {  // also the reconnect after the login
      const server = ws.connectToServer();
      ws.onMessage((m) => { if (!String(m).includes('"knob"')) server.send(m); });
      server.onMessage((m) => ws.send(m));
    }),
  });
  assert.equal(await login(page, 'service', env.password), 200);
  await page.waitForFunction(() => !document.querySelector('[data-id="Knopf(5)"]').classList.contains('off'));
  const start = await knobState(page, 5);
  const box = await (await page.$('[data-id="Knopf(5)"]')).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 30, box.y + box.height / 2);
  const during = await knobState(page, 5);
  assert.ok(during.x > start.x, 'the knob followed the pointer');
  await page.mouse.up();
  await page.waitForTimeout(400);
  const end = await knobState(page, 5);
  assert.equal(end.transform, '');
  assert.equal(end.left, start.left);
  assert.equal(end.x, start.x, 'back where the host has it');
  assert.equal(end.value, start.value);
  await context.close();
});
