// What every browser test file starts from: a host of its own on a free loopback port over a
// temporary copy of the installation tree, a headless chromium driven by playwright-core, the
// stations logged in on it, and the selectors of the panel's parts.
//
//   import { useHost, sel, footerKey } from './support.mjs';
//   const env = useHost();                       // started before the file's tests, stopped after
//   test('...', async () => {
//     const { context, page } = await env.station();   // logged in as service, set-points open
//     await page.click(footerKey(6));
//     ...
//     await context.close();
//   });
//
// Files run in parallel (run-tests.sh, ctest): nothing here uses a fixed port or a shared file.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '../..');
export const binDir = process.env.TAVREL_BIN_DIR || path.join(sourceRoot, 'build', 'bin');
export const treeDir = process.env.TAVREL_TREE || path.join(sourceRoot, 'build', 'tree');
export const webDir = process.env.TAVREL_WEB || path.join(sourceRoot, 'web');
export const artifacts = path.join(here, 'artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A private copy of the installation tree, so that tests never change the build's own. The
// host's own folder (users and audit trail of a host run over the build's tree) stays behind:
// every test starts as a first start.
export function copyTree() {
  const dir = mkdtempSync(path.join(tmpdir(), 'tavrel-e2e-'));
  const hostDir = path.join(treeDir, 'Host');
  cpSync(treeDir, path.join(dir, 'tree'), { recursive: true, filter: (from) => from !== hostDir });
  return { root: dir, tree: path.join(dir, 'tree'), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts tavrel-host; resolves once it serves, with its URL and the service password of a
// first start (empty when the tree already had users). Without a port the host takes one the
// system gives it (port 0), so that hosts started side by side never race for one.
// Random faults of the simulated machine are off unless a test asks for them (faultRate, per hour).
export async function startHost(tree, { seed = 7, port = 0, faultRate = 0, extra = [] } = {}) {
  const args = ['--install', tree, '--web', webDir, '--bind', '127.0.0.1', '--port', String(port),
    '--seed', String(seed), '--module', path.join(binDir, 'Tavrel.so'), '--fault-rate', String(faultRate), ...extra];
  const proc = spawn(path.join(binDir, 'tavrel-host'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => { settled = true; reject(new Error(`host did not start:\n${out}\n${err}`)); }, 15000);
    proc.on('exit', (code) => { settled = true; clearTimeout(timer); reject(new Error(`host exited ${code}:\n${out}\n${err}`)); });
    const check = () => {
      if (settled) return;
      const m = out.match(/serving the panel at (https?:\/\/\S+)/);
      if (m) { settled = true; clearTimeout(timer); resolve(m[1].replace(/\/$/, '')); } else setTimeout(check, 20);
    };
    check();
  });
  const pw = out.match(/password\s*\n\s*\n\s*(\S+)/);
  return {
    url, port: Number(new URL(url).port), proc, password: pw ? pw[1] : '',
    output: () => out, errors: () => err,
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill('SIGTERM');
      await new Promise((r) => { proc.on('exit', r); setTimeout(r, 5000); });
    },
  };
}

// A POST as a browser sends it (the host's Origin, a JSON body), from `localAddress` when
// given: the status, the cookie the host set (or the one sent), the body's text and its JSON.
export function post(port, pathName, { cookie, body, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' };
    if (cookie) headers.Cookie = cookie;
    const req = httpRequest({ host: '127.0.0.1', port, path: pathName, method: 'POST', headers, localAddress, agent: false }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(data); } catch { /* not JSON */ }
        const set = res.headers['set-cookie']?.[0];
        resolve({ status: res.statusCode, cookie: set ? set.split(';')[0] : cookie, body: data, json });
      });
    });
    req.on('error', reject);
    if (body) req.write(JSON.stringify(body));
    req.end();
  });
}

// The cookie of a station logged in over HTTP as a browser does it: a session first, then the login.
export async function loginCookie(port, { name = 'service', password, localAddress } = {}) {
  const { cookie } = await post(port, '/api/session', { localAddress });
  const login = await post(port, '/api/login', { cookie, localAddress, body: { name, password } });
  assert.equal(login.status, 200, `${name} logs in`);
  return login.cookie;
}

export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || (existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : 'chromium');
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
  });
}

// A station: a browser context of its own (cookie, so its own login) with the panel loaded.
// `init` runs in the page before the client's own script (a watcher, a stored tab key); `route`
// gets the page before it loads (to stand between it and the host).
export async function openPanel(browser, url, { width = 1280, height = 1024, locale, init, route } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, ...(locale ? { locale } : {}) });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  if (route) await route(page);
  await gotoPanel(page, url);
  return { context, page };
}

// Loads the panel into a page (a further tab of a station, or a reload) and waits until it shows.
export async function gotoPanel(page, url) {
  await page.goto(url + '/');
  await page.waitForSelector('#offline[hidden]', { state: 'attached' });
  await page.waitForSelector('.ctl.SollWert');
  return page;
}

export async function login(page, name, password) {
  const snapshots = () => page.evaluate(() => Number(document.body.dataset.snapshots || 0));
  const seen = await snapshots();
  await page.click('.Header .loginbtn');
  await page.fill('#login input[name=name]', name);
  await page.fill('#login input[name=password]', password);
  const done = page.waitForResponse((r) => r.url().endsWith('/api/login'));
  await page.click('#login-ok');
  const r = await done;
  // A login gives the browser a new cookie: the page reconnects with it and gets its panel
  // at the new level in a fresh snapshot.
  if (r.status() === 200) await page.waitForFunction((n) => Number(document.body.dataset.snapshots || 0) > n, seen);
  return r.status();
}

export function screenshotPath(name) {
  mkdirSync(artifacts, { recursive: true });
  return path.join(artifacts, name);
}

// The panel's parts, as the client marks them.
// The screens and languages a layout is looked at in.
export const SIZES = [[1280, 800], [1024, 768], [800, 600], [390, 844]];
export const LANGS = ['de', 'en', 'ar'];

// Switches the station's language in its header, unless it has it already.
export async function setLang(page, lang) {
  if (await page.evaluate(() => document.documentElement.lang) === lang) return;
  await page.selectOption('.Header select.lang', lang);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
}

// Whether a touch at the centre of the element reaches it (or something inside it).
export const reached = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return { hit: !!hit && (hit === e || e.contains(hit)), w: r.width, h: r.height, what: hit ? `${hit.tagName}.${hit.className}` : 'nothing' };
});
// The same as a yes or no: the element is shown and a touch at its centre reaches it.
export const reachable = async (page, selector) => {
  const r = await reached(page, selector);
  return r.w > 0 && r.hit;
};

export const sel = (id) => `[data-id="${id}"]`;
export const footerKey = (k) => `.Fußzeile button[data-key="${k}"]`;
export const keypadKey = (k) => `.Eingabemaske button[data-key="${k}"]`;
export const textOf = (page, id) => page.$eval(sel(id), (e) => e.textContent.trim());
export const numberOf = async (page, id) => parseFloat(await page.textContent(sel(id)));
// Waits until the control shows the number.
export const whenNumber = (page, id, v, options) => page.waitForFunction(([i, want]) =>
  parseFloat(document.querySelector(`[data-id="${i}"]`).textContent) === want, [id, v], options);

// Opens the keypad of a set-point, types the digits (a string or a list of keys) and closes it
// with enter, the change then pending.
export async function typeSetPoint(page, slot, digits) {
  await page.click(sel(`SollWert(${slot})`));
  await page.waitForSelector(`${sel('Eingabemaske')}:not(.hidden)`);
  for (const k of ['clear', ...digits, 'enter']) await page.click(keypadKey(k));
  await page.waitForSelector(`${sel('Eingabemaske')}.hidden`, { state: 'attached' });
}

// Types a set-point and accepts it (Übernehmen), until the station may edit again.
export async function acceptSetPoint(page, slot, digits) {
  await typeSetPoint(page, slot, digits);
  await page.click(footerKey(10));
  await page.waitForSelector(`${footerKey(6)}:not(:disabled)`);
}

// The host's audit trail of a tree, one record a line (none before the first record).
export function auditEntries(tree) {
  const file = path.join(tree, 'Host', 'audit.log');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The host's users command over a tree, as an operator types it; `input` is what it reads (a password).
export function usersCommand(tree, input, ...args) {
  return spawnSync(path.join(binDir, 'tavrel-host'), ['users', ...args, '--install', tree], { input, encoding: 'utf8' });
}

export function addUser(tree, name, level, password) {
  const r = usersCommand(tree, `${password}\n`, 'add', name, String(level));
  assert.equal(r.status, 0, r.stderr);
}

export function writeConnections(tree, machines) {
  writeFileSync(path.join(tree, 'Tavrel', 'connections.json'), JSON.stringify({ machines }, null, 2));
}

// Waits until fn() answers truthy (polling), or fails with the message.
export async function eventually(fn, message, ms = 5000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out: ${message}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The set-up of a test file: before its tests a private tree (with the given users, process
// connections and whatever `prepare(tree)` changes), a host over it and a browser; after them
// all of it goes. Call it at the top of the file; its fields are there once the tests run.
//   users:       [[name, level, password], ...] added before the first start
//   connections: the machines of connections.json (see io-support.mjs for the outside world)
//   host:        options of startHost (extra arguments, seed, fault rate)
//   browser:     false for a file that speaks HTTP and WebSocket only
export function useHost({ users = [], connections, prepare, host: hostOptions = {}, browser = true } = {}) {
  let tree;
  const env = {
    tree: '',         // the installation tree the host runs over
    host: null,       // the running host (startHost); a new one after restart()
    browser: null,
    password: '',     // the service password of the first start
    get url() { return env.host.url; },
    get port() { return env.host.port; },

    // A station with the panel loaded, nobody logged in.
    open: (options) => openPanel(env.browser, env.host.url, options),
    // A further tab of the station's browser context.
    tab: async (context) => gotoPanel(await context.newPage(), env.host.url),
    // A station logged in (service unless told; nobody for a `user` of ''), in its language,
    // its set-points unlocked (unless `unlocked` is false: a user whose level opens none).
    // `errors` collects the page's script errors.
    async station({ user = 'service', password = env.password, lang, unlocked = true, ...options } = {}) {
      const s = await env.open(options);
      s.errors = [];
      s.page.on('pageerror', (e) => s.errors.push(e.message));
      if (user) {
        assert.equal(await login(s.page, user, password), 200);
        await s.page.waitForFunction((n) => document.querySelector('.Header .user').textContent.startsWith(n), user);
      }
      if (lang) await setLang(s.page, lang);
      if (unlocked) await s.page.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
      return s;
    },
    audit: () => auditEntries(env.tree),
    users: (input, ...args) => usersCommand(env.tree, input, ...args),
    // Stops the host and starts it again over the same tree, on the same port unless told.
    async restart(options = {}) {
      const port = env.host.port;
      await env.host.stop();
      env.host = await startHost(env.tree, { ...hostOptions, port, ...options });
      return env.host;
    },
  };
  before(async () => {
    tree = copyTree();
    env.tree = tree.tree;
    for (const [name, level, password] of users) addUser(env.tree, name, level, password);
    if (connections) writeConnections(env.tree, connections);
    await prepare?.(env.tree);
    env.host = await startHost(env.tree, hostOptions);
    env.password = env.host.password;
    if (browser) env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.host?.stop();
    tree?.remove();
  });
  return env;
}
