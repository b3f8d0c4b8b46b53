// A second, independent Modbus TCP peer beside pymodbus: modbus-serial's ServerTCP (npm), its
// registers laid out by a map that packs every value its own way, as the README describes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import ModbusRTU from 'modbus-serial';
import { useHost, screenshotPath, footerKey, textOf, numberOf, whenNumber, typeSetPoint, writeConnections, eventually,
  freePort, SIZES, LANGS, setLang, reachable } from './support.mjs';
import { waitForPort } from './io-support.mjs';

// Each value a type, word and byte order, scale and offset of its own; state and fault share
// a status word with a bit of noise beside them.
const MAP = {
  zones: 2,
  values: {
    setPoint: { address: 100, stride: 2, type: 'int32', wordOrder: 'low-first', scale: 0.001 },
    lowerTolerance: { address: 120, stride: 1, type: 'uint16', byteOrder: 'low-first', scale: 0.1 },
    upperTolerance: { address: 130, stride: 1, type: 'int16', scale: 0.1 },
    p: { address: 140, stride: 2, type: 'uint32', byteOrder: 'low-first', scale: 0.0001 },
    i: { address: 150, stride: 2, type: 'float32', wordOrder: 'low-first' },
    d: { address: 160, stride: 1, type: 'int16', scale: 1, offset: 5 },
    actual: { table: 'input', address: 0, stride: 2, type: 'float32', byteOrder: 'low-first' },
    output: { table: 'input', address: 10, stride: 1, type: 'uint16', scale: 0.5, offset: -10 },
    state: { table: 'input', address: 20, stride: 1, bit: 0, bits: 2 },
    fault: { table: 'input', address: 20, stride: 1, bit: 4, bits: 2 },
  },
};

// The registers as the controller holds them (16-bit words), zone 1 and zone 2.
const HOLDING = {
  100: 0x0d40, 101: 0x0003,  // 200.000 as int32 200000 = 0x00030d40, low word first
  102: 0xcf2c, 103: 0xffff,  // -12.500 as int32 -12500 = 0xffffcf2c
  120: 0x6400, 121: 0x9600,  // 10.0 and 15.0 (100, 150), bytes low first
  130: 120, 131: 0xfff6,     // 12.0 and -1.0
  140: 0x0100, 141: 0x8038,  // 8.0 as uint32 80000 = 0x00013880, bytes low first
  142: 0x0000, 143: 0x2823,  // 0.9 as 9000 = 0x00002328
  150: 0x0000, 151: 0x4270,  // 60.0 as float32 0x42700000, low word first
  152: 0x0000, 153: 0x41f0,  // 30.0
  160: 0xfffb, 161: 0x0005,  // d = register + 5: 0 and 10
  1000: 0,                   // the change marker
};
const INPUT = {
  0: 0x4943, 1: 0x0080,      // 201.5 as float32 0x43498000, bytes low first
  2: 0x2043, 3: 0x0000,      // 160.0 as 0x43200000
  10: 90, 11: 20,            // output 35 and 0
  20: 0x0101,                // zone 1: state 1 (on), fault 0, bit 8 noise
  21: 0x0122,                // zone 2: state 2 (fault), fault 2
};

let peer, port;
const holding = new Map(Object.entries(HOLDING).map(([a, v]) => [Number(a), v]));
const input = new Map(Object.entries(INPUT).map(([a, v]) => [Number(a), v]));
const writes = [];  // [address, value] in the order they came
let refuseWrites = false;  // answer writes with exception 04 (server device failure)

const env = useHost({
  async prepare(tree) {
    port = await freePort();
    peer = new ModbusRTU.ServerTCP({
      getHoldingRegister: (a) => holding.get(a) ?? 0,
      getInputRegister: (a) => input.get(a) ?? 0,
      setRegister: (a, v) => {
        if (refuseWrites) throw { modbusErrorCode: 4 };  // eslint-disable-line no-throw-literal
        writes.push([a, v]);
        holding.set(a, v);
        // A controller that takes the set-points when it sees the marker and resets it.
        if (a === 1000 && v === 1) setTimeout(() => holding.set(1000, 0), 20);
      },
    }, { host: '127.0.0.1', port, unitID: 1 });
    await waitForPort(port);
    writeConnections(tree, {
      EX1: { kind: 'modbus-tcp', host: '127.0.0.1', port, unit: 1, pollMs: 200, map: MAP },
      HR2: { kind: 'sim' },
    });
  },
});

after(() => new Promise((resolve) => (peer ? peer.close(resolve) : resolve())));

test('every type, swap, scale, offset and bit field reads as the controller means it', async () => {
  const { context, page } = await env.station();
  await whenNumber(page, 'IstWert(1)', 201.5, { timeout: 10000 });
  await page.screenshot({ path: screenshotPath('io-modbus-serial-values-de.png') });
  // Six set-point fields a zone: set-point, tolerances (the lower one shown below zero), P, I, D.
  const shown = [['SollWert(1)', 200], ['SollWert(2)', -10], ['SollWert(3)', 12], ['SollWert(4)', 8], ['SollWert(5)', 60],
    ['SollWert(6)', 0], ['SollWert(7)', -12.5], ['SollWert(8)', -15], ['SollWert(9)', -1], ['SollWert(10)', 0.9],
    ['SollWert(11)', 30], ['SollWert(12)', 10], ['IstWert(2)', 160], ['Y(1)', 35], ['Y(2)', 0]];
  for (const [id, want] of shown) assert.equal(await numberOf(page, id), want, id);
  assert.equal(await textOf(page, 'Zustand(1)'), 'Ein', 'state from bits 0..1, the noise in bit 8 ignored');
  assert.notEqual(await textOf(page, 'Fehler(2)'), await textOf(page, 'Fehler(1)'), 'zone 2 shows its fault from bits 4..5');
  assert.match(await textOf(page, 'Fehler(3)'), /Nicht zugeordnet/, 'zone 3 is beyond the map');
  assert.ok(await page.$eval('.Header .ioflag', (e) => e.hidden), 'no flag while all is well');
  await context.close();
});

test('an accepted set-point is written back packed as read: int32 low word first, the others unchanged', async () => {
  const { context, page } = await env.station();
  await whenNumber(page, 'SollWert(1)', 200, { timeout: 10000 });
  writes.length = 0;
  await typeSetPoint(page, 1, ['2', '1', '5', '.', '5']);
  await page.click(footerKey(10));
  await eventually(() => writes.some(([a, v]) => a === 1000 && v === 1), 'the change marker written');
  const written = new Map(writes);
  // 215.500 as int32 215500 = 0x000349cc, low word first.
  assert.deepEqual([written.get(100), written.get(101)], [0x49cc, 0x0003], 'set-point');
  // The zone's other set-points go with it, each in its own packing, unchanged.
  for (const a of [120, 130, 140, 141, 150, 151, 160]) assert.equal(written.get(a), HOLDING[a], `register ${a}`);
  for (const a of [102, 103, 121, 131, 142, 143, 152, 153, 161]) assert.ok(!written.has(a), `zone 2's register ${a} untouched`);
  const done = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.zone === 1),
    'the write confirmed by the read-back');
  assert.equal(done.machine, 'EX1');
  assert.deepEqual(done.new, [215.5, 10, 12, 8, 60, 0]);
  await whenNumber(page, 'SollWert(1)', 215.5);
  await context.close();
});

// The controller's bad data and a refused write, as each station's error list says them.
const SAID = {
  de: [/^Zone 2: Zustand 3 außerhalb des zulässigen Bereichs \(0\)/,
    /^Die Sollwerte wurden nicht geschrieben: EX1 1 \(Schreiben fehlgeschlagen: Ausnahmeantwort 04: Gerätefehler\)/],
  en: [/^Zone 2: state 3 out of range \(0\)/,
    /^The set-points were not written: EX1 1 \(write failed: exception response 04: .+\)/],
  ar: [/^المنطقة 2: الحالة 3 خارج النطاق \(0\)/, /^لم تتم كتابة القيم المحددة: EX1 1 \(فشلت الكتابة: استجابة استثناء 04: عطل في الجهاز\)/],
};

test('the error list says bad data and a refused write in the station\'s language; the trail keeps the English', async () => {
  refuseWrites = true;
  try {
    for (const [w, h] of SIZES) {
      const { context, page } = await env.station({ width: w, height: h });
      for (const lang of LANGS) {
        await setLang(page, lang);
        // Bad data is told to the stations connected when it comes (a new language loads the
        // panel afresh), once per cause until the zone is good again.
        input.set(21, 0x0123);  // zone 2: state 3
        await page.waitForFunction((re) => [...document.querySelectorAll('#errors-list li')]
          .some((li) => new RegExp(re).test(li.lastChild.textContent)), SAID[lang][0].source);
        await typeSetPoint(page, 1, ['2', '0', '1']);
        const before = env.audit().filter((e) => e.event === 'set-points-refused').length;
        await page.click(footerKey(10));
        await eventually(() => env.audit().filter((e) => e.event === 'set-points-refused').length > before, 'refused');
        await page.waitForFunction((re) => [...document.querySelectorAll('#errors-list li')]
          .some((li) => new RegExp(re).test(li.lastChild.textContent)), SAID[lang][1].source);
        const items = await page.$$eval('#errors-list li', (li) => li.map((e) => e.lastChild.textContent));
        for (const re of SAID[lang]) assert.ok(items.some((t) => re.test(t)), `${lang} ${w}: ${re} in ${items.join(' | ')}`);
        if (!(await page.$eval('#errors', (e) => !e.hidden))) await page.click('.Header .errcount');
        await page.waitForSelector('#errors:not([hidden])');
        await page.screenshot({ path: screenshotPath(`io-modbus-serial-errors-${w}-${lang}.png`) });
        assert.ok(await reachable(page, '#errors .drawer-close'), `the list's close key takes a touch at ${w} ${lang}`);
        const overflow = await page.$eval('#errors-list', (e) => e.scrollWidth - e.clientWidth);
        assert.ok(overflow <= 1, `no sideways scrolling at ${w} ${lang} (${overflow} px)`);
        await page.click('#errors .drawer-close');
        input.set(21, INPUT[21]);
        await page.waitForFunction(() => !/Ungültig|Invalid|غير صالحة/.test(document.querySelector('[data-id="Fehler(2)"]').textContent));
      }
      await context.close();
    }
  } finally {
    refuseWrites = false;
    input.set(21, INPUT[21]);
  }
  const refused = env.audit().filter((e) => e.event === 'set-points-refused');
  assert.ok(refused.length >= 12, `${refused.length} refusals in the trail`);
  for (const e of refused) assert.match(e.reason, /^write failed: exception response 04/, 'the trail in English, as before');
});
