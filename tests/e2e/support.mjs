// Shared pieces of the browser tests: a host on a free loopback port over a temporary copy of
// the installation tree, and a headless chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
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
// first start (empty when the tree already had users).
// Random faults of the simulated machine are off unless a test asks for them (faultRate, per hour).
export async function startHost(tree, { seed = 7, port, faultRate = 0, extra = [] } = {}) {
  port = port || (await freePort());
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
    url, port, proc, password: pw ? pw[1] : '',
    output: () => out, errors: () => err,
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill('SIGTERM');
      await new Promise((r) => { proc.on('exit', r); setTimeout(r, 5000); });
    },
  };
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

export async function openPanel(browser, url, { width = 1280, height = 1024 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  await page.goto(url + '/');
  await page.waitForSelector('#offline[hidden]', { state: 'attached' });
  await page.waitForSelector('.ctl.SollWert');
  return { context, page };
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
