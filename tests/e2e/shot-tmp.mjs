import { copyTree, startHost, launchBrowser, openPanel, login } from './support.mjs';
const tree = copyTree();
const host = await startHost(tree.tree);
const browser = await launchBrowser();
const sizes = (process.env.SIZES || '1280x1024').split(',').map((s) => s.split('x').map(Number));
for (const lang of (process.env.LANGS || 'de,en,ar').split(',')) {
  for (const [w, h] of sizes) {
    const { context, page } = await openPanel(browser, host.url, { width: w, height: h });
    page.on('pageerror', (e) => console.log('pageerror', e.message));
    if (lang !== 'de') {
      await page.selectOption('.Header select.lang', lang);
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.waitForSelector('.ctl.SollWert');
    }
    await page.waitForTimeout(1500);
    if (process.env.ACTION) await eval(process.env.ACTION);
    await page.screenshot({ path: `/tmp/shots/${lang}-${w}.png` });
    await context.close();
  }
}
await browser.close(); await host.stop(); tree.remove();
