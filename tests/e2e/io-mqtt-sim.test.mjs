// tavrel-sim as the MQTT controller behind Debian's mosquitto, frozen (SIGSTOP) while an
// operator accepts and resumed (SIGCONT) after the command's deadline: the operator is told
// "not confirmed yet", the machine keeps its value, and the audit trail ends with the failure.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, sel, footerKey, writeConnections, eventually } from './support.mjs';
import { startMosquitto, startTavrelSim, mqttSubscribe } from './io-support.mjs';

let broker, sim;

const number = (page, id) => page.$eval(sel(id), (e) => parseFloat(e.textContent));

const env = useHost({
  async prepare(tree) {
    broker = await startMosquitto();
    sim = await startTavrelSim(['--mqtt', `127.0.0.1:${broker.port}`, '--machine', 'EX1', '--prefix', 'plant']);
    writeConnections(tree, { EX1: { kind: 'mqtt', port: broker.port, prefix: 'plant/EX1', confirmMs: 1500, periodMs: 500 } });
  },
});

after(async () => {
  try { process.kill(sim.proc.pid, 'SIGCONT'); } catch {}
  await sim?.stop();
  await broker?.stop();
  broker?.remove();
});

async function accept(page, slot, digits) {
  await page.click(sel(`SollWert(${slot})`));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', ...digits]) await page.click(`.Eingabemaske button[data-key="${k}"]`);
  await page.click('.Eingabemaske button[data-key="enter"]');
  await page.waitForSelector(`${footerKey(10)}:not(:disabled)`);
  await page.click(footerKey(10));
}

test('a frozen controller: unconfirmed, withdrawn, dropped past its deadline, failed', async () => {
  const { context, page } = await env.station();
  await page.waitForFunction((id) => !Number.isNaN(parseFloat(document.querySelector(`[data-id="${id}"]`).textContent)),
    'IstWert(1)', { timeout: 10000 });
  const old = await number(page, 'SollWert(1)');
  const command = await mqttSubscribe(broker.port, 'plant/EX1/zone/1/command');

  process.kill(sim.proc.pid, 'SIGSTOP');
  await accept(page, 1, ['1', '9', '5']);
  const open = await eventually(() => env.audit().find((e) => e.event === 'set-points-unconfirmed' && e.zone === 1),
    'the write told as unconfirmed', 6000);
  assert.equal(open.new[0], 195);
  await eventually(() => command.messages.some((m) => m.payload === ''), 'the command withdrawn');
  // The panel shows what the machine holds, and the operator has the message in the list.
  await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === v,
    ['SollWert(1)', old]);
  await page.waitForFunction(() => !document.querySelector('.Header .errcount').classList.contains('none'));

  await new Promise((r) => setTimeout(r, 500));
  process.kill(sim.proc.pid, 'SIGCONT');
  const failed = await eventually(() => env.audit().find((e) => e.event === 'set-points-failed' && e.zone === 1),
    'the final failure after the controller resumed', 10000);
  assert.equal(failed.new[0], 195);
  assert.ok(!env.audit().some((e) => ['set-points', 'set-points-applied-late'].includes(e.event) && e.zone === 1),
    'never told as applied');
  // The machine's own word: its retained state still holds the old set-point.
  const state = await mqttSubscribe(broker.port, 'plant/EX1/zone/1/state');
  const last = await eventually(() => state.messages.at(-1), 'the state of zone 1');
  assert.equal(JSON.parse(last.payload).setPoint, old);
  state.stop();

  // Running again, the same accept is confirmed and audited as written.
  await accept(page, 1, ['1', '9', '5']);
  const done = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.zone === 1),
    'the confirmed write', 6000);
  assert.equal(done.new[0], 195);
  command.stop();
  await context.close();
});
