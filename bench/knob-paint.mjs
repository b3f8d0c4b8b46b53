// Pointer move on a knob to the painted frame, in Chromium: a host over a copy of the built
// tree, the service user logged in, and a knob dragged back and forth at the display's rate.
// For every pointer move the page notes its time stamp; each animation frame looks where
// the knob stands, and a move counts as painted in the first frame that shows the knob
// moved since. Prints p50 / p95 / p99 in ms; asserts nothing.
//
//   node bench/knob-paint.mjs [--moves 300] [--clients 0]
//
// --clients N opens N more panels (other browser contexts) first, so that the host is busy.
import {
  copyTree, startHost, launchBrowser, openPanel, login,
} from '../tests/e2e/support.mjs';

const args = process.argv.slice(2);
const arg = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const moves = arg('--moves', 300);
const others = arg('--clients', 0);

function percentile(v, p) {
  if (!v.length) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round((p / 100) * (s.length - 1)))];
}

// Runs in the page: notes each pointer move on the knob, and per frame whether it shows.
function watchKnob(id) {
  const el = document.querySelector(`[data-id="${id}"]`);
  const state = { pending: [], samples: [], last: el.getBoundingClientRect().left };
  window.__knobPaint = state;
  // Capturing on window: the note is made before the panel's own handler runs.
  window.addEventListener('pointermove', (ev) => {
    if (ev.buttons) state.pending.push({ t: ev.timeStamp, before: state.last });
  }, true);
  const frame = (ts) => {
    const left = el.getBoundingClientRect().left;
    if (left !== state.last) {
      // Every move noted before this frame and not yet shown is shown now.
      for (const p of state.pending) state.samples.push(ts - p.t);
      state.pending = [];
      state.last = left;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const tree = copyTree();
const host = await startHost(tree.tree);
const browser = await launchBrowser();
try {
  const extra = [];
  for (let i = 0; i < others; i++) extra.push(await openPanel(browser, host.url));
  const { context, page } = await openPanel(browser, host.url);
  if ((await login(page, 'service', host.password)) !== 200) throw new Error('login refused');
  await page.waitForSelector('.Header .loginbtn');
  await page.waitForFunction(() => !document.querySelector('[data-id="Knopf(2)"]')?.classList.contains('off'));
  await page.waitForTimeout(500);
  await page.evaluate(watchKnob, 'Knopf(2)');
  const knob = await page.$('[data-id="Knopf(2)"]');
  const box = await knob.boundingBox();
  const y = box.y + box.height / 2;
  const x0 = box.x + box.width / 2;
  await page.mouse.move(x0, y);
  await page.mouse.down();
  // Back and forth by 12 px (several units of the scale), one move per frame.
  for (let i = 0; i < moves; i++) {
    await page.mouse.move(x0 + (i % 2 ? 0 : 12), y);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  await page.mouse.up();
  await page.waitForTimeout(300);
  const { samples, pending } = await page.evaluate(() => window.__knobPaint);
  const fmt = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
  console.log(`knob pointer-to-paint, ${samples.length} of ${moves} moves painted (${pending.length} not), ` +
    `${others} other panels open`);
  console.log(`  p50 ${fmt(percentile(samples, 50))} ms   p95 ${fmt(percentile(samples, 95))} ms   ` +
    `p99 ${fmt(percentile(samples, 99))} ms   max ${fmt(Math.max(...samples))} ms`);
  await context.close();
  for (const e of extra) await e.context.close();
} finally {
  await browser.close();
  await host.stop();
  tree.remove();
}
