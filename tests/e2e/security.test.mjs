// The host under attack from the same computer: TLS for plant networks, links out of the
// tree, crafted messages, old tokens, login floods, slow readers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { copyTree, startHost, binDir, webDir, post } from './support.mjs';
import { openWs } from './wsclient.mjs';

let work;

before(() => {
  work = mkdtempSync(path.join(tmpdir(), 'tavrel-sec-'));
});

after(() => {
  rmSync(work, { recursive: true, force: true });
});

// A self-signed certificate for 127.0.0.1, made here with openssl.
function testCertificate() {
  const cert = path.join(work, 'cert.pem'), key = path.join(work, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { cert, key, ca: execFileSync('cat', [cert]) };
}

function httpsCall(port, ca, { method = 'GET', pathName = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest({ host: '127.0.0.1', port, path: pathName, method, headers, ca }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

test('over TLS: HTTPS, HSTS, a __Host- cookie that is Secure, WSS, and no links out of the tree', async () => {
  const { cert, key, ca } = testCertificate();
  const tree = copyTree();
  // A client folder and a tree with links to a file outside both.
  const web = path.join(work, 'web');
  cpSync(webDir, web, { recursive: true });
  symlinkSync('/etc/passwd', path.join(web, 'leak.html'));
  symlinkSync('/etc/passwd', path.join(tree.tree, 'Standard', 'leak.gif'));
  const host = await startHost(tree.tree, { extra: ['--web', web, '--tls-cert', cert, '--tls-key', key] });
  try {
    assert.match(host.url, /^https:/);
    const index = await httpsCall(host.port, ca);
    assert.equal(index.status, 200);
    assert.match(index.headers['strict-transport-security'], /max-age=\d+/);

    const origin = `https://127.0.0.1:${host.port}`;
    const session = await httpsCall(host.port, ca, { method: 'POST', pathName: '/api/session', headers: { Origin: origin } });
    assert.equal(session.status, 200);
    const setCookie = session.headers['set-cookie'][0];
    assert.match(setCookie, /^__Host-tavrel_session=/);
    assert.match(setCookie, /; Secure/);
    assert.match(setCookie, /Path=\//);
    const cookie = setCookie.split(';')[0];

    const ws = await openWs({ port: host.port, tls: true, ca, cookie, origin });
    assert.equal(ws.status, 101);
    assert.ok(await ws.waitFor((m) => m.t === 'snapshot'), 'a snapshot over WSS');
    ws.close();
    // The cookie of a plain-HTTP host is not the one of this host.
    const plainName = await openWs({ port: host.port, tls: true, ca, cookie: cookie.replace('__Host-', ''), origin });
    assert.equal(plainName.status, 403);

    for (const p of ['/leak.html', `/pic/${encodeURIComponent('Standard\\leak.gif')}`]) {
      const r = await httpsCall(host.port, ca, { pathName: p });
      assert.equal(r.status, 404, p);
      assert.doesNotMatch(r.body, /root:/, p);
    }
    assert.equal((await httpsCall(host.port, ca, { pathName: `/pic/${encodeURIComponent('Standard\\F_Exit_1280.gif')}` })).status, 200);

    // Plain HTTP on the TLS port gets no page.
    const plain = await fetch(`http://127.0.0.1:${host.port}/`).then((r) => r.status, () => 0);
    assert.notEqual(plain, 200);
  } finally {
    await host.stop();
    tree.remove();
  }
});

test('a host bound beyond loopback without TLS warns', () => {
  // 192.0.2.1 is a documentation address no machine has: the host warns, then cannot bind.
  const r = spawnSync(path.join(binDir, 'tavrel-host'), ['--bind', '192.0.2.1', '--port', '0', '--no-sim',
    '--module', path.join(binDir, 'Tavrel.so'), '--install', path.join(work, 'none')], { encoding: 'utf8' });
  assert.match(r.stderr, /warning: serving 192\.0\.2\.1 without TLS/);
  const both = spawnSync(path.join(binDir, 'tavrel-host'), ['--tls-cert', 'x.pem'], { encoding: 'utf8' });
  assert.equal(both.status, 2);
  assert.match(both.stderr, /--tls-cert and --tls-key go together/);
});

test('a TLS key that does not load stops the host with the reason', async () => {
  const tree = copyTree();
  const bad = path.join(work, 'bad.pem');
  writeFileSync(bad, 'not a key\n');
  const { cert } = testCertificate();
  await assert.rejects(startHost(tree.tree, { extra: ['--tls-cert', cert, '--tls-key', bad] }),
    /cannot load the private key/);
  tree.remove();
});

// --- sessions, logins and their floods ---------------------------------------------------------


async function plainHost() {
  const tree = copyTree();
  const host = await startHost(tree.tree);
  return { tree, host, async stop() { await host.stop(); tree.remove(); } };
}

test('a connection opened with the token from before a login is closed and cannot come back', async () => {
  const { host, stop } = await plainHost();
  try {
    // The attacker's anonymous cookie, planted in the operator's browser (cookies ignore ports).
    const planted = (await post(host.port, '/api/session')).cookie;
    const attacker = await openWs({ port: host.port, cookie: planted });
    assert.ok(await attacker.waitFor((m) => m.t === 'snapshot'));
    const login = await post(host.port, '/api/login', { cookie: planted, body: { name: 'service', password: host.password } });
    assert.equal(login.status, 200);
    assert.notEqual(login.cookie, planted, 'a new token for the new rights');
    assert.ok(await attacker.waitClosed(3000), 'the old connection is closed');
    const sawService = attacker.messages.some((m) => m.t === 'snapshot' && m.session?.user === 'service' && m.session?.level === 5);
    assert.ok(!sawService || attacker.closed);
    const again = await openWs({ port: host.port, cookie: planted });
    assert.equal(again.status, 403, 'the old token opens nothing');
    // The operator's own browser comes back with the new cookie and its rights.
    const own = await openWs({ port: host.port, cookie: login.cookie });
    const snap = await own.waitFor((m) => m.t === 'snapshot');
    assert.equal(snap.session.user, 'service');
    own.close();
    // Logging out rotates again: the logged-in connection goes too.
    const out = await post(host.port, '/api/logout', { cookie: login.cookie });
    assert.equal(out.status, 200);
    const own2 = await openWs({ port: host.port, cookie: out.cookie });
    assert.ok(await own2.waitFor((m) => m.t === 'snapshot'));
    const out2 = await post(host.port, '/api/logout', { cookie: out.cookie });
    assert.equal(out2.status, 200);
    assert.ok(await own2.waitClosed(3000));
  } finally {
    await stop();
  }
});

test('a login flood from many addresses slows the guessers and lets the operator in', async () => {
  const { host, stop } = await plainHost();
  try {
    const attackers = [];
    for (let i = 2; i < 26; i++) {
      const localAddress = `127.0.0.${i}`;
      attackers.push({ localAddress, cookie: (await post(host.port, '/api/session', { localAddress })).cookie, statuses: [] });
    }
    let flooding = true;
    const floods = attackers.map(async (a) => {
      while (flooding) {
        const r = await post(host.port, '/api/login', { ...a, body: { name: 'service', password: 'guess' } });
        a.statuses.push(r.status);
        if (r.status === 429) await new Promise((res) => setTimeout(res, 50));
      }
    });
    await new Promise((r) => setTimeout(r, 3500));
    // The operator, from an address of its own, gets in during the flood.
    const own = (await post(host.port, '/api/session')).cookie;
    const t0 = Date.now();
    const ok = await post(host.port, '/api/login', { cookie: own, body: { name: 'service', password: host.password } });
    const took = Date.now() - t0;
    // On a busy machine the free guesses take longer: flood on until every guesser has met its
    // wait, or long enough that one that has not is a fault.
    for (const end = Date.now() + 20000; Date.now() < end && !attackers.every((a) => a.statuses.includes(429));)
      await new Promise((r) => setTimeout(r, 100));
    flooding = false;
    await Promise.all(floods);
    assert.equal(ok.status, 200, 'the legitimate login gets through');
    assert.ok(took < 10000, `the legitimate login took ${took} ms`);
    // Each guesser got only a few real checks before its waits began.
    for (const a of attackers) {
      const checked = a.statuses.filter((s) => s === 403).length;
      assert.ok(checked <= 6, `${a.localAddress} had ${checked} guesses checked in ${a.statuses.length} tries`);
      assert.ok(a.statuses.includes(429), `${a.localAddress} was slowed down`);
    }
    // Even the right password waits once an address has failed often.
    for (let i = 0; i < 6; i++) await post(host.port, '/api/login', { ...attackers[0], body: { name: 'service', password: 'guess' } });
    const late = await post(host.port, '/api/login', { ...attackers[0], body: { name: 'service', password: host.password } });
    assert.equal(late.status, 429);
    assert.ok(late.json.retryAfter > 0);
  } finally {
    await stop();
  }
});

test('anonymous sessions never push out a logged-in one, and their creation is limited', async () => {
  const { host, stop } = await plainHost();
  try {
    const anon = (await post(host.port, '/api/session')).cookie;
    const login = await post(host.port, '/api/login', { cookie: anon, body: { name: 'service', password: host.password } });
    assert.equal(login.status, 200);
    // 90 new sessions from many addresses: more than the host keeps.
    const statuses = [];
    for (let i = 0; i < 90; i++) statuses.push((await post(host.port, '/api/session', { localAddress: `127.0.1.${i + 1}` })).status);
    assert.ok(statuses.every((st) => st === 200), 'anonymous ones make room among themselves');
    // The logged-in browser is still logged in.
    const mine = await post(host.port, '/api/session', { cookie: login.cookie });
    assert.equal(mine.status, 200);
    assert.equal(mine.json.user, 'service');
    // One address opening sessions in a burst is held back.
    const burst = [];
    for (let i = 0; i < 40; i++) burst.push((await post(host.port, '/api/session', { localAddress: '127.0.2.1' })).status);
    assert.ok(burst.includes(429), 'new sessions of one address are rate-limited');
  } finally {
    await stop();
  }
});
