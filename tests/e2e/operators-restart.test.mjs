// A host restart, orderly (SIGTERM) and a crash (SIGKILL): the tabs come back on their page and
// machine, still logged in, and a pending edit that could not be kept is named in a notice.
// The kept stations hold no token or tab key in the clear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { useHost, startHost, screenshotPath, sel, footerKey, typeSetPoint } from './support.mjs';

const env = useHost({ users: [['op1', 3, 'op1-pass'], ['lead3', 5, 'lead3-pass']] });
const screenOpen = (page, name) => page.waitForSelector(`#screen[data-screen="${name}"]`);

async function crash() {
  const port = env.host.port;
  const gone = new Promise((r) => env.host.proc.on('exit', r));
  env.host.proc.kill('SIGKILL');
  await gone;
  env.host = await startHost(env.tree, { port });
}

for (const [how, restart] of [['SIGTERM', () => env.restart()], ['SIGKILL', crash]]) {
  test(`after a restart by ${how} the tabs come back on page 3 and on HR2, logged in`, async () => {
    const a = await env.station({ user: 'lead3', password: 'lead3-pass' });
    const b = await env.station({ user: 'op1', password: 'op1-pass' });
    for (let i = 0; i < 2; i++) {
      const title = await a.page.textContent(sel('Überschrift'));
      await a.page.click(footerKey(6));
      await a.page.waitForFunction(([id, t]) => document.querySelector(`[data-id="${id}"]`).textContent !== t, ['Überschrift', title]);
    }
    assert.match(await a.page.textContent(sel('Überschrift')), /Seite 3/);
    await b.page.click(footerKey(9));
    await screenOpen(b.page, 'machines');
    await b.page.click('.machine[data-machine="HR2"]');
    await b.page.waitForFunction(() => document.querySelector('.Header .designation').textContent === 'HR2');
    await b.page.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
    await typeSetPoint(b.page, 1, '177');
    // The host keeps its stations every two seconds: a crash loses at most that.
    await new Promise((r) => setTimeout(r, 3000));

    const kept = readFileSync(path.join(env.tree, 'Host', 'stations.json'), 'utf8');
    for (const c of [...await a.context.cookies(), ...await b.context.cookies()]) assert.ok(!kept.includes(c.value), 'no token in the clear');
    for (const s of [a, b]) {
      const tab = await s.page.evaluate(() => sessionStorage.getItem('tavrel-tab'));
      assert.ok(tab && !kept.includes(tab), 'no tab key in the clear');
    }

    await restart();
    await a.page.waitForFunction(() => /Seite 3/.test(document.querySelector('[data-id="Überschrift"]')?.textContent || ''), null, { timeout: 15000 });
    assert.match(await a.page.textContent('.Header .user'), /^lead3/);
    await b.page.waitForFunction(() => document.querySelector('.Header .designation')?.textContent === 'HR2', null, { timeout: 15000 });
    assert.match(await b.page.textContent('.Header .user'), /^op1/);
    await b.page.waitForSelector('#notice:not([hidden])');
    const notice = await b.page.textContent('#notice-text');
    assert.match(notice, /neu gestartet/);
    assert.match(notice, /177 °C/);
    assert.equal(await a.page.isHidden('#notice'), true, 'nothing was lost on A');
    await b.page.screenshot({ path: screenshotPath(`operators-restart-${how}-1280.png`) });
    // Logged in as before: the set-points are open to op1 on HR2, and page keys work on A.
    await b.page.waitForSelector(`${sel('SollWert(1)')}:not(.off)`);
    await a.page.click(footerKey(5));
    await a.page.waitForFunction(() => /Seite 2/.test(document.querySelector('[data-id="Überschrift"]')?.textContent || ''));
    await a.context.close();
    await b.context.close();
  });
}
