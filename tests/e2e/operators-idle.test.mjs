// The idle logout with a pending change: the countdown says that the change will be
// discarded and names it, and after the logout the station names what was discarded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHost, screenshotPath, typeSetPoint } from './support.mjs';

const env = useHost({ users: [['op1', 3, 'op1-pass']], host: { extra: ['--idle-timeout', '1'] } });

test('the idle countdown names the pending change it will discard, and the logout names it again', async () => {
  const b = await env.station({ user: 'op1', password: 'op1-pass' });
  await typeSetPoint(b.page, 13, '199');
  await b.page.waitForSelector('#idle:not([hidden])', { timeout: 45000 });
  const warning = await b.page.textContent('#idle');
  assert.match(warning, /Abmeldung wegen Inaktivität in\s+\d+ s/);
  assert.match(warning, /wird dabei verworfen/);
  assert.match(warning, /Zylinder 3, Soll: 199 °C/);
  await b.page.screenshot({ path: screenshotPath('operators-idle-countdown-de-1280.png') });
  await b.page.waitForSelector('#notice:not([hidden])', { timeout: 45000 });
  const notice = await b.page.textContent('#notice-text');
  assert.match(notice, /Wegen Inaktivität abgemeldet/);
  assert.match(notice, /Verworfen, nicht übernommen:\s*Zylinder 3, Soll: 199 °C/);
  await b.page.screenshot({ path: screenshotPath('operators-idle-discarded-de-1280.png') });
  assert.ok(env.audit().some((e) => e.event === 'discard' && e.reason === 'idle' && e.user === 'op1'));
  await b.context.close();
});
