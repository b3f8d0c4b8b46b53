// A broker that wants TLS and a login: Debian's mosquitto with a certificate made for the test
// (openssl) and a password file (mosquitto_passwd). The host's password never shows in its output;
// a wrong password and a certificate from another CA each say what went wrong.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHost, freePort, writeConnections } from './support.mjs';
import { waitForPort, installMachines } from './io-support.mjs';

const PREFIX = 'secure/EX1';
const PASSWORD = 'Ofen-7f3c-Kanal';
let broker, dir, port;

function pub(topic, message, retain = false) {
  const args = ['-h', '127.0.0.1', '-p', String(port), '--cafile', path.join(dir, 'ca.pem'), '-u', 'controller',
    '-P', 'controller-pw', '-q', '1', '-t', topic, '-m', message];
  if (retain) args.push('-r');
  execFileSync('/usr/bin/mosquitto_pub', args);
}

// The broker and its files first, then the host's tree with the CA and the password file.
async function startBroker() {
  dir = mkdtempSync(path.join(tmpdir(), 'tavrel-tls-'));
  const ssl = (...a) => execFileSync('/usr/bin/openssl', a, { cwd: dir, stdio: 'ignore' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=Tavrel test CA');
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'other.key', '-out', 'other.pem', '-days', '1', '-subj', '/CN=Another CA');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '1', '-extfile', 'san.ext');
  execFileSync('/usr/bin/mosquitto_passwd', ['-c', '-b', path.join(dir, 'passwd'), 'panel', PASSWORD]);
  execFileSync('/usr/bin/mosquitto_passwd', ['-b', path.join(dir, 'passwd'), 'controller', 'controller-pw']);
  // A broker started as root reads its files as the user it drops to: a throwaway key may be read.
  chmodSync(dir, 0o755);
  for (const f of ['ca.pem', 'server.pem', 'server.key', 'passwd']) chmodSync(path.join(dir, f), 0o644);
  port = await freePort();
  writeFileSync(path.join(dir, 'mosquitto.conf'), [
    `listener ${port} 127.0.0.1`, `cafile ${dir}/ca.pem`, `certfile ${dir}/server.pem`, `keyfile ${dir}/server.key`,
    'allow_anonymous false', `password_file ${dir}/passwd`, 'persistence false', ''].join('\n'));
  broker = spawn('/usr/sbin/mosquitto', ['-c', path.join(dir, 'mosquitto.conf')], { stdio: 'ignore' });
  await waitForPort(port);
}

const env = useHost({
  async prepare(tree) {
    await startBroker();
    mkdirSync(path.join(tree, 'Host'), { recursive: true });
    copyFileSync(path.join(dir, 'ca.pem'), path.join(tree, 'Host', 'broker-ca.pem'));
    copyFileSync(path.join(dir, 'other.pem'), path.join(tree, 'Host', 'other-ca.pem'));
    const pw = path.join(tree, 'Host', 'mqtt.password');
    writeFileSync(pw, PASSWORD + '\n');
    chmodSync(pw, 0o600);
    const wrong = path.join(tree, 'Host', 'wrong.password');
    writeFileSync(wrong, 'not-the-password\n');
    chmodSync(wrong, 0o600);
    installMachines(tree, ['EX1', 'HR2', 'M3']);
    writeConnections(tree, {
      EX1: { kind: 'mqtt', port, prefix: PREFIX, user: 'panel', passwordFile: 'Host/mqtt.password',
        tls: { ca: 'Host/broker-ca.pem' } },
      HR2: { kind: 'mqtt', port, prefix: 'secure/HR2', user: 'panel', passwordFile: 'Host/wrong.password',
        tls: { ca: 'Host/broker-ca.pem' } },
      M3: { kind: 'mqtt', port, prefix: 'secure/M3', user: 'panel', passwordFile: 'Host/mqtt.password',
        tls: { ca: 'Host/other-ca.pem' } },
    });
  },
});

after(() => {
  broker?.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('values arrive over TLS with a login, and the password is never shown', async () => {
  const { context, page } = await env.open();
  pub(`${PREFIX}/status`, 'online', true);
  for (let z = 1; z <= 6; z++) pub(`${PREFIX}/zone/${z}/live`, JSON.stringify({ fault: 0, state: 1, actual: 142.5, output: 12 }));
  await page.waitForFunction((id) => parseFloat(document.querySelector(`[data-id="${id}"]`).textContent) === 142.5,
    'IstWert(1)', { timeout: 8000 });
  assert.doesNotMatch(await page.textContent('.Header .ioflag'), /EX1/, 'EX1 is connected');
  assert.match(env.host.output(), /machine EX1: mqtt 127\.0\.0\.1:\d+ secure\/EX1 tls user panel/);
  assert.ok(!env.host.output().includes(PASSWORD) && !env.host.errors().includes(PASSWORD), 'the password is not in the output');
  await context.close();
});

test('a wrong password and a certificate of another CA each say which, in the station\'s language', async () => {
  const { context, page } = await env.station({ unlocked: false });
  const reasons = () => page.$eval('.Header .ioflag', (e) => e.title);
  await page.waitForFunction(() => /HR2: .+\nM3: .+/.test(document.querySelector('.Header .ioflag').title)
    && !/noch nicht verbunden/.test(document.querySelector('.Header .ioflag').title), null, { timeout: 10000 });
  for (const [lang, login, tls] of [
    ['de', /^HR2: der Broker hat die Anmeldung von panel abgewiesen: Benutzername oder Passwort falsch$/,
      /^M3: TLS mit dem Broker 127\.0\.0\.1:\d+ fehlgeschlagen: certificate verify failed$/],
    ['en', /^HR2: the broker refused the login of user panel: wrong user name or password$/,
      /^M3: TLS with the broker 127\.0\.0\.1:\d+ failed: certificate verify failed$/],
    ['ar', /^HR2: رفض الوسيط تسجيل دخول المستخدم panel: اسم المستخدم أو كلمة المرور خاطئة$/,
      /^M3: فشل TLS مع الوسيط 127\.0\.0\.1:\d+: certificate verify failed$/],
  ]) {
    await page.selectOption('.Header select.lang', lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const [hr2, m3] = (await reasons()).split('\n');
    assert.match(hr2, login, lang);
    assert.match(m3, tls, lang);
    assert.doesNotMatch(await reasons(), /EX1/, 'EX1 is connected');
  }
  // The host's own log says it in English.
  assert.match(env.host.errors(), /HR2 .*not connected: the broker refused the login of user panel: wrong user name or password/);
  await context.close();
});
