// When the host's Modbus requests leave, seen at pymodbus: polls keep their fixed rate while the
// controller answers slowly, and a serial line keeps its quiet time between frames.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { eventually } from './support.mjs';
import { hostOverPeers, startSerialLine, startUnits } from './io-support.mjs';

const cleanup = [];
after(async () => {
  for (const c of cleanup.reverse()) await c();
});

async function setUp(machines, peers) {
  return (await hostOverPeers(cleanup, machines, peers)).host;
}

const READ_INPUT = 4;  // one read of the input registers a poll: the map below has one zone

test('a slow controller does not stretch the poll period: polls start every pollMs', async () => {
  const POLL_MS = 400;
  const units = await startUnits({ units: [1] });
  await setUp({ EX1: { kind: 'modbus-tcp', port: units.port, unit: 1, pollMs: POLL_MS, timeoutMs: 1000, map: { zones: 1 } } },
    [units]);
  await eventually(async () => (await units.requests(1)) > 2, 'polled', 10000);
  // Each of a poll's two requests (holding, input) answered after 30 % of pollMs: a poll takes
  // 60 % of the period. Run to run the period would be pollMs + 240 ms = 640 ms.
  await units.delay(1, 0.3 * POLL_MS);
  const from = (await units.times(1)).at(-1)[0] + POLL_MS;
  await new Promise((r) => setTimeout(r, 5000));
  const polls = (await units.times(1)).filter(([t, fc]) => fc === READ_INPUT && t > from).map(([t]) => t);
  assert.ok(polls.length >= 6, `${polls.length} polls`);
  const period = (polls.at(-1) - polls[0]) / (polls.length - 1);
  // Halfway between the two is 520 ms; load on the machine only makes periods longer.
  assert.ok(period < 0.3 * POLL_MS + POLL_MS, `mean period ${period.toFixed(0)} ms, pollMs ${POLL_MS}`);
  assert.ok(period > 0.9 * POLL_MS, `mean period ${period.toFixed(0)} ms: never faster than asked`);
});

test('consecutive requests on a serial line are at least interFrameMs apart', async () => {
  // Two machines on one line, so that the quiet time holds between machines as well as within
  // a poll; with the default (3 ms at 19200 baud) requests follow each other closely.
  for (const [interFrameMs, atLeast, below] of [[250, 250, Infinity], [undefined, 0, 250]]) {
    const line = await startSerialLine();
    const units = await startUnits({ serial: line.a, units: [1, 2] });
    const entry = (unit) => ({ kind: 'modbus-rtu', device: line.b, parity: 'N', unit, pollMs: 200, timeoutMs: 500,
      ...(interFrameMs === undefined ? {} : { interFrameMs }), map: { zones: 1 } });
    const host = await setUp({ EX1: entry(1), HR2: entry(2) }, [units, line]);
    await eventually(async () => (await units.requests(1)) + (await units.requests(2)) >= 16, 'sixteen requests', 15000);
    const times = [...await units.times(1), ...await units.times(2)].map(([t]) => t).sort((a, b) => a - b);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    const least = Math.min(...gaps);
    // The peer notes a request when its frame is whole: a frame's own bytes (8 at 19200 baud,
    // 4 ms) may fall on either side of the gap.
    assert.ok(least >= atLeast - 5, `interFrameMs ${interFrameMs}: requests ${least.toFixed(1)} ms apart`);
    assert.ok(least < below, `interFrameMs ${interFrameMs}: requests ${least.toFixed(1)} ms apart, closer expected`);
    await host.stop();
  }
});
