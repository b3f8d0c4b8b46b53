// Users, the preset database and the audit trail under faults, against a running host:
// the users commands take effect without a restart, a save that the database refuses is
// audited as a failure, and an audit trail that cannot be written is seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, symlinkSync, renameSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { useHost, login, sel, footerKey } from './support.mjs';

const env = useHost();
const auditFile = () => path.join(env.tree, 'Host', 'audit.log');
// The users command as an operator types it: the options after the command's own words.
const users = env.users;

async function loginStatus(name, pw) {
  const { context, page } = await env.open();
  const status = await login(page, name, pw);
  await context.close();
  return status;
}

test('users added, changed and removed take effect in the running host', async () => {
  assert.equal(users('first-password\n', 'add', 'anna', '3').status, 0);
  assert.equal(await loginStatus('anna', 'first-password'), 200, 'a new user logs in without a restart');

  const { context, page } = await env.open();
  assert.equal(await login(page, 'anna', 'first-password'), 200);
  await page.waitForFunction(() => document.querySelector('.Header .user').textContent === 'anna (3)');

  // A lower level and a new password: the session gets the lower level at once.
  const changed = users('second-password\n', 'add', 'anna', '1');
  assert.equal(changed.status, 0, changed.stderr);
  assert.match(changed.stdout, /changed user 'anna'/);
  await page.waitForFunction(() => document.querySelector('.Header .user').textContent === 'anna (1)', null,
    { timeout: 5000 });
  assert.equal(await loginStatus('anna', 'first-password'), 403, 'the old password no longer works');
  assert.equal(await loginStatus('anna', 'second-password'), 200, 'the new one does');

  // Removed: the session ends and the name no longer logs in.
  assert.equal(users('', 'remove', 'anna').status, 0);
  await page.waitForFunction(() => !document.querySelector('.Header .user').textContent.startsWith('anna'), null,
    { timeout: 5000 });
  assert.ok(env.audit().some((e) => e.event === 'logout' && e.user === 'anna' && e.reason === 'user removed'));
  assert.equal(await loginStatus('anna', 'second-password'), 403);
  await context.close();
});

async function openLimitEntry() {
  const s = await env.station();
  await s.page.click(footerKey(4));
  await s.page.waitForSelector(`${sel('SollWert(25)')}:not(.off)`);
  await s.page.click(sel('SollWert(25)'));
  await s.page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  return s;
}

async function confirmLimits(page, min, max, level) {
  await page.fill('.IniEingabe input[name=min]', String(min));
  await page.fill('.IniEingabe input[name=max]', String(max));
  await page.selectOption('.IniEingabe select[name=level]', String(level));
  await page.click('.IniEingabe button.ok');
}

test('a save the database refuses is audited as a failure and told to the operator', async () => {
  const db = path.join(env.tree, 'Tavrel', 'Tavrel.mdb');
  // Another program holds the write lock for longer than a save waits.
  const holder = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'inherit'] });
  holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");  // stdin stays open: the lock is held
  await new Promise((r) => holder.stdout.once('data', r));
  const { context, page } = await openLimitEntry();
  const before = await page.inputValue('.IniEingabe input[name=min]');
  await confirmLimits(page, 33, 233, 2);
  await page.waitForSelector('#msgbox[open]', { timeout: 15000 });
  assert.match(await page.textContent('#msgbox-text'), /nicht gespeichert|not saved/);
  await page.click('#msgbox-ok');
  holder.kill();
  const failed = env.audit().filter((e) => e.event === 'limits-failed');
  assert.equal(failed.length, 1);
  assert.match(failed[0].reason, /database is locked/);
  assert.ok(!env.audit().some((e) => e.event === 'limits' && e.new?.min === 33), 'never audited as saved');
  // The panel shows what the database holds.
  await page.click(sel('SollWert(25)'));
  await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  assert.equal(await page.inputValue('.IniEingabe input[name=min]'), before);
  await context.close();
});

// The host carries on with the change and flags the trail: the station that made the change
// is told, every station's error list shows it, standard error names the cause.
test('an audit record that cannot be written is a fault people see', async () => {
  const { context, page } = await openLimitEntry();
  renameSync(auditFile(), auditFile() + '.kept');
  symlinkSync('/dev/full', auditFile());
  try {
    await confirmLimits(page, 20, 250, 2);
    await page.waitForSelector('#msgbox[open]', { timeout: 5000 });
    assert.match(await page.textContent('#msgbox-text'), /Protokoll|audit trail/);
    await page.click('#msgbox-ok');
    assert.match(env.host.errors(), /audit trail .*No space left on device/);
    assert.match(await page.textContent('#errors-list'), /audit trail .*No space left on device/);
  } finally {
    rmSync(auditFile());
    renameSync(auditFile() + '.kept', auditFile());
  }
  // The change itself stands.
  await page.click(sel('SollWert(25)'));
  await page.waitForSelector(`${sel('IniEingabe')}:not(.hidden)`);
  assert.equal(Number(await page.inputValue('.IniEingabe input[name=min]')), 20);
  assert.ok(!env.audit().some((e) => e.event === 'limits' && e.new?.min === 20), 'not in the trail');
  await context.close();
});
