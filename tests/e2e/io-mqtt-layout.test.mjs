// A controller with its own MQTT layout behind a broker that wants a client certificate
// (Debian's mosquitto, require_certificate): topic templates with two-digit zones, field names
// of its own, commands not retained, and the retained presence an earlier run of the host left.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHost, freePort, writeConnections, typeSetPoint, footerKey, textOf, eventually, screenshotPath, sel } from './support.mjs';
import { waitForPort, mqttSubscribe } from './io-support.mjs';

const P = 'plant/ex1';
let broker, dir, port;

const tls = () => ['--cafile', path.join(dir, 'ca.pem'), '--cert', path.join(dir, 'ctl.pem'), '--key', path.join(dir, 'ctl.key')];

function pub(topic, message, retain = false) {
  const args = ['-h', '127.0.0.1', '-p', String(port), ...tls(), '-q', '1', '-t', topic];
  args.push(...(message === '' ? ['-n'] : ['-m', message]));
  if (retain) args.push('-r');
  execFileSync('/usr/bin/mosquitto_pub', args);
}

// Every message of a filter for ms milliseconds, with its retain flag.
function collect(filter, ms) {
  return new Promise((resolve) => {
    const p = spawn('/usr/bin/mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), ...tls(), '-q', '1', '-F', '%r %t %x',
      '-t', filter, '-W', String(Math.ceil(ms / 1000))], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => resolve(out.split('\n').filter(Boolean).map((l) => {
      const [r, topic, hex] = l.split(' ');
      return { retained: r === '1', topic, payload: Buffer.from(hex || '', 'hex').toString() };
    })));
  });
}

async function startBroker() {
  dir = mkdtempSync(path.join(tmpdir(), 'tavrel-mtls-'));
  const ssl = (...a) => execFileSync('/usr/bin/openssl', a, { cwd: dir, stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=Tavrel test CA');
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  for (const name of ['server', 'panel', 'ctl']) {
    ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name === 'server' ? '127.0.0.1' : name}`);
    ssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', `${name}.pem`,
      '-days', '1', ...(name === 'server' ? ['-extfile', 'san.ext'] : []));
  }
  chmodSync(dir, 0o755);
  for (const f of ['ca.pem', 'server.pem', 'server.key']) chmodSync(path.join(dir, f), 0o644);
  port = await freePort();
  writeFileSync(path.join(dir, 'mosquitto.conf'), [
    `listener ${port} 127.0.0.1`, `cafile ${dir}/ca.pem`, `certfile ${dir}/server.pem`, `keyfile ${dir}/server.key`,
    'require_certificate true', 'allow_anonymous true', 'persistence false', ''].join('\n'));
  broker = spawn('/usr/sbin/mosquitto', ['-c', path.join(dir, 'mosquitto.conf')], { stdio: 'ignore' });
  await waitForPort(port);
}

const env = useHost({
  async prepare(tree) {
    await startBroker();
    // What an earlier run of the host left: its presence under its own default id.
    pub(`${P}/host/tavrel-host-EX1-99999`, 'offline', true);
    pub(`${P}/lwt`, 'online', true);
    mkdirSync(path.join(tree, 'Host'), { recursive: true });
    for (const f of ['ca.pem', 'panel.pem', 'panel.key']) copyFileSync(path.join(dir, f), path.join(tree, 'Host', f));
    chmodSync(path.join(tree, 'Host', 'panel.key'), 0o600);
    writeConnections(tree, {
      EX1: { kind: 'mqtt', port, prefix: P, zones: 6, periodMs: 300, confirmMs: 8000, commandRetain: false,
        tls: { ca: 'Host/ca.pem', cert: 'Host/panel.pem', key: 'Host/panel.key' },
        topics: { live: '{prefix}/pv/{zone2}', state: '{prefix}/sp/{zone2}', command: '{prefix}/sp/{zone2}/set', status: '{prefix}/lwt' },
        fields: { actual: 'pv', output: 'out', setPoint: 'sp' } },
      HR2: { kind: 'sim' },
    });
  },
});

after(() => {
  broker?.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('its own topics and field names over mutual TLS; a non-retained command confirmed', async () => {
  const { context, page } = await env.station();
  const live = (zone, pv) => JSON.stringify({ fault: 0, state: 1, pv, out: 12 });
  await eventually(async () => {
    pub(`${P}/pv/01`, live(1, 142.5));
    return parseFloat(await textOf(page, 'IstWert(1)')) === 142.5;
  }, 'zone 1 from plant/ex1/pv/01 with the field "pv"', 10000);
  assert.match(env.host.output(), /machine EX1: mqtt 127\.0\.0\.1:\d+ plant\/ex1 mutual tls/);
  // "1" is not how the template writes zone 1.
  pub(`${P}/pv/1`, live(1, 99));
  await page.waitForTimeout(400);
  assert.equal(parseFloat(await textOf(page, 'IstWert(1)')), 142.5);
  // The earlier run's retained presence is gone; this run's is there.
  const presence = await collect(`${P}/host/#`, 1000);
  assert.ok(!presence.some((m) => m.topic.endsWith('-99999') && m.payload === 'offline'), JSON.stringify(presence));
  assert.ok(presence.some((m) => m.payload === 'online' && m.retained));

  pub(`${P}/sp/01`, JSON.stringify({ sp: 180, lowerTolerance: 10, upperTolerance: 10, p: 8, i: 60, d: 0 }), true);
  const commands = await mqttSubscribe(port, `${P}/sp/01/set`, tls());
  await typeSetPoint(page, 1, ['1', '9', '0']);
  await page.click(footerKey(10));
  const cmd = await eventually(() => commands.messages[0], 'the command on plant/ex1/sp/01/set', 5000);
  commands.stop();
  // Not retained, as set: a subscriber that comes later finds nothing.
  assert.deepEqual(await collect(`${P}/sp/01/set`, 1000), [], 'commands not retained');
  const body = JSON.parse(cmd.payload);
  assert.equal(body.sp, 190);
  assert.ok(!('setPoint' in body), 'the controller\'s field names');
  pub(`${P}/sp/01`, JSON.stringify({ sp: 190, lowerTolerance: 10, upperTolerance: 10, p: 8, i: 60, d: 0, id: body.id }), true);
  const done = await eventually(() => env.audit().find((e) => e.event === 'set-points' && e.zone === 1), 'confirmed', 5000);
  assert.equal(done.new[0], 190);
  await context.close();
});

test('a controller that falls silent: its values go stale after maxAgeMs, told in each language and size', async () => {
  const words = { de: 'Veralteter Wert', en: 'Stale value', ar: 'قيمة قديمة' };
  let round = 0;
  for (const [lang, width, height] of [['de', 1280, 800], ['en', 390, 844], ['ar', 800, 600], ['en', 1024, 768]]) {
    const { context, page } = await env.station({ lang, width, height });
    const base = 100 + 10 * ++round;
    for (let z = 1; z <= 6; z++) pub(`${P}/pv/0${z}`, JSON.stringify({ fault: 0, state: 1, pv: base + z, out: 20 }));
    await page.waitForFunction(([id, v]) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === v,
      ['IstWert(1)', base + 1], { timeout: 5000 });
    // Nothing more for three periods (900 ms): stale, the last value still shown, distinct from no connection.
    await page.waitForFunction(([id, w]) => {
      const e = document.querySelector(`[data-id="${id}"]`);
      return e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && e.textContent.includes(w);
    }, ['Fehler(1)', words[lang]], { timeout: 5000 });
    assert.equal(parseFloat(await textOf(page, 'IstWert(1)')), base + 1);
    assert.ok(await page.$eval('.Header .ioflag', (e) => e.hidden), 'the machine is still connected');
    await page.screenshot({ path: screenshotPath(`io-mqtt-stale-${lang}-${width}.png`) });
    // The word stays inside its zone's fault field.
    const fits = await page.$eval(sel('Fehler(1)'), (e) => e.scrollWidth <= e.clientWidth + 1);
    assert.ok(fits, `"${words[lang]}" fits its field at ${width}x${height}`);
    await context.close();
  }
});
