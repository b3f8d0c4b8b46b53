// A machine behind an MQTT broker: Debian's mosquitto on a free loopback port, and the
// controller played by the test with mosquitto's own command-line clients.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, footerKey, textOf, typeSetPoint, writeConnections, eventually } from './support.mjs';
import { startMosquitto, mqttPublish, mqttSubscribe } from './io-support.mjs';

const PREFIX = 'plant/EX1';
let broker, port;

const setPoints = (sp) => JSON.stringify({ setPoint: sp, lowerTolerance: 10, upperTolerance: 10, p: 8, i: 60, d: 0 });

// The controller: its confirmed set-points (retained) and live values of page 1.
async function controllerPublishes(actual = 150.5) {
  await mqttPublish(port, `${PREFIX}/status`, 'online', { retain: true });
  for (let z = 1; z <= 6; z++) {
    await mqttPublish(port, `${PREFIX}/zone/${z}/state`, setPoints(160), { retain: true });
    await mqttPublish(port, `${PREFIX}/zone/${z}/live`, JSON.stringify({ fault: 0, state: 1, actual, output: 20 }));
  }
}

const env = useHost({
  async prepare(tree) {
    broker = await startMosquitto();
    port = broker.port;
    writeConnections(tree, {
      EX1: { kind: 'mqtt', host: '127.0.0.1', port, prefix: PREFIX, confirmMs: 1500, keepAlive: 5 },
      HR2: { kind: 'sim' },
    });
  },
});

after(async () => {
  await broker?.stop();
  broker?.remove();
});

test('live values arrive over the broker; the host announces itself', async () => {
  const hostTopic = await mqttSubscribe(port, `${PREFIX}/host/#`);
  const { context, page } = await env.open();
  await controllerPublishes();
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 150.5,
    'IstWert(1)', { timeout: 8000 });
  assert.equal(parseFloat(await textOf(page, 'Y(1)')), 20);
  // A panel built now reads the controller's confirmed set-points.
  const second = await env.open();
  await second.page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 160,
    'SollWert(1)');
  await second.context.close();
  assert.ok(hostTopic.messages.some((m) => m.payload === 'online'), 'the host says it is online (retained)');
  hostTopic.stop();
  await context.close();
});

test('an accepted set-point is published retained on the command topic; confirmed, it is done', async () => {
  const commands = await mqttSubscribe(port, `${PREFIX}/zone/+/command`);
  const { context, page } = await env.station();
  await typeSetPoint(page, 1, ['1', '9', '0']);
  await page.click(footerKey(10));
  const cmd = await eventually(() => commands.messages.find((m) => m.topic === `${PREFIX}/zone/1/command`),
    'the command of zone 1');
  const { id, deadline, ...values } = JSON.parse(cmd.payload);
  assert.deepEqual(values, JSON.parse(setPoints(190)));
  assert.ok(Number.isSafeInteger(id) && id > 0, 'the command has an id');
  assert.ok(Math.abs(deadline - (Date.now() + 1500)) < 1500, 'and a deadline in UTC milliseconds');
  assert.ok(!commands.messages.some((m) => m.topic !== `${PREFIX}/zone/1/command`), 'only the changed zone');
  // The controller takes it, confirms on its state topic, and the zone follows.
  // It echoes the values as float32 would hold them: within their resolution, that is them.
  await mqttPublish(port, `${PREFIX}/zone/1/state`, JSON.stringify({ ...values, setPoint: 190.00000610351562, id }),
    { retain: true });
  await mqttPublish(port, `${PREFIX}/zone/1/live`, JSON.stringify({ fault: 0, state: 1, actual: 190, output: 40 }));
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 190, 'IstWert(1)');
  const write = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.zone === 1),
    'the confirmed write in the audit trail');
  assert.equal(write.new[0], 190);
  assert.equal(write.user, 'service');
  // Taken: nothing of it stays on the broker to be applied again.
  await eventually(() => commands.messages.some((m) => m.topic === `${PREFIX}/zone/1/command` && m.payload === ''),
    'the command cleared once confirmed');
  commands.stop();
  await context.close();
});

test('a command the controller does not confirm is withdrawn, told as unconfirmed, then failed', async () => {
  const commands = await mqttSubscribe(port, `${PREFIX}/zone/2/command`);
  const { context, page } = await env.station();
  await typeSetPoint(page, 7, ['1', '7', '0']);  // zone 2
  await page.click(footerKey(10));
  const open = await eventually(() => env.audit().find((e) => e.event === 'set-points-unconfirmed' && e.zone === 2),
    'the unconfirmed write in the audit trail', 5000);
  assert.equal(open.new[0], 170);
  assert.match(open.reason, /did not confirm/);
  // Withdrawn: an empty retained message, so that a controller coming back finds nothing.
  await eventually(() => commands.messages.some((m) => m.payload === ''), 'the command withdrawn');
  await page.waitForFunction(() => !document.querySelector('.Header .errcount').classList.contains('none'));
  // The controller speaks again, still with its old values: now it has failed for good.
  const failed = await eventually(async () => {
    await mqttPublish(port, `${PREFIX}/zone/2/live`, JSON.stringify({ fault: 0, state: 1, actual: 160, output: 20 }));
    return env.audit().find((e) => e.event === 'set-points-failed' && e.zone === 2);
  }, 'the final failure in the audit trail', 5000);
  assert.equal(failed.new[0], 170);
  assert.ok(!env.audit().some((e) => e.event === 'set-points' && e.zone === 2), 'never audited as done');
  commands.stop();
  await context.close();
});

test('the broker gone: no connection and flag, accept refused; back with the broker', async () => {
  const { context, page } = await env.station();
  await controllerPublishes(151);
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 151, 'IstWert(1)');
  await broker.stop();
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`).textContent.includes('Keine Verbindung'),
    'Fehler(1)', { timeout: 3000 });
  assert.equal(await textOf(page, 'IstWert(1)'), '');
  await page.waitForFunction(() => /Keine Verbindung: EX1/.test(document.querySelector('.Header .ioflag').textContent));
  await typeSetPoint(page, 13, ['1', '8', '0']);
  await page.click(footerKey(10));
  await page.waitForSelector('#msgbox[open]');
  assert.match(await page.textContent('#msgbox-text'), /Keine Verbindung zur Maschine/);
  await page.click('#msgbox-ok');

  broker = await startMosquitto(port);
  const commands = await mqttSubscribe(port, `${PREFIX}/zone/+/command`);
  await eventually(async () => {
    await controllerPublishes(152);
    return parseFloat(await textOf(page, 'IstWert(1)')) === 152;
  }, 'values back after the broker restarted', 10000);
  await page.waitForFunction(() => document.querySelector('.Header .ioflag').hidden);
  assert.ok(!commands.messages.some((m) => m.topic === `${PREFIX}/zone/3/command`), 'the refused write was not kept');
  commands.stop();
  await context.close();
});

test('a host that goes away leaves its will', async () => {
  const hostTopic = await mqttSubscribe(port, `${PREFIX}/host/#`);
  await eventually(() => hostTopic.messages.some((m) => m.payload === 'online'), 'the host online after the restart');
  env.host.proc.kill('SIGKILL');
  await eventually(() => hostTopic.messages.some((m) => m.payload === 'offline'), 'the will of the host');
  hostTopic.stop();
});
