// Key 8: the set-point sheet of the station's machine: every zone's set-points, tolerances and
// controller values with their limits and access levels, the machine, the user and the time.
// Printed on A4 by the browser (the print style sheet) or saved as CSV.
import { el, downloadCsv } from './words.js';

const fmt = (v) => (v === null || v === undefined ? '' : Number.isInteger(v) ? String(v) : String(Math.round(v * 100) / 100));

export class SheetScreen {
  constructor(screens) { this.s = screens; this.sheet = null; }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    this.body = el('div', { class: 'sheet-body' });
    root.append(el('div', { class: 'toolbar no-print' }, el('h2', { text: t('sheet') }), el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'csv', text: t('csv'), onclick: () => this.csv() }),
      el('button', { type: 'button', class: 'print', text: t('print'), onclick: () => window.print() })), this.body);
    this.s.send({ t: 'sheet' });
  }

  relabel() { this.root.replaceChildren(); this.mount(this.root); }

  update(msg) {
    if (msg.t !== 'sheet') return;
    this.sheet = msg;
    this.render();
  }

  render() {
    const t = this.s.t, sh = this.sheet;
    const head1 = el('tr', {}, el('th', { rowspan: '2', text: t('zone') }),
      ...[1, 2, 3, 4, 5, 6].map((n) => el('th', { colspan: '4', text: t(`sp${n}`) })));
    const head2 = el('tr', {}, ...[1, 2, 3, 4, 5, 6].flatMap(() => [
      el('th', { class: 'sub', text: '=' }), el('th', { class: 'sub', text: t('min') }), el('th', { class: 'sub', text: t('max') }),
      el('th', { class: 'sub', text: t('level') })]));
    const rows = (sh.zones || []).map((z) => el('tr', { 'data-zone': String(z.zone) },
      el('td', { class: 'zone-title', dir: 'auto', text: z.title || String(z.zone) }),
      ...[0, 1, 2, 3, 4, 5].flatMap((e) => {
        const l = z.limits?.[e];
        return [el('td', { class: 'num value', text: fmt(z.values?.[e]) }), el('td', { class: 'num', text: fmt(l?.min) }),
          el('td', { class: 'num', text: fmt(l?.max) }), el('td', { class: 'num', text: l ? String(l.level) : '' })];
      })));
    this.body.replaceChildren(
      el('div', { class: 'sheet-head' }, el('h1', { text: `${t('sheet')} ${sh.machine || ''}` }),
        el('p', { dir: 'auto', text: `${t('machine')}: ${sh.machine || ''} · ${t('printedBy')} ${sh.user || '—'} (${sh.level}) ${t('printedAt')} ${sh.printed}` })),
      // Left to right in every language, scrolled from the zone column where the window is narrow.
      el('div', { class: 'sheet-table', dir: 'ltr' },
        el('table', { class: 'sheet', dir: 'ltr' }, el('thead', {}, head1, head2), el('tbody', {}, ...rows))));
  }

  csv() {
    const sh = this.sheet, t = this.s.t;
    if (!sh) return;
    const rows = [[t('machine'), sh.machine, t('user'), sh.user, t('time'), sh.printed],
      [t('zone'), ...[1, 2, 3, 4, 5, 6].flatMap((n) => [t(`sp${n}`), `${t(`sp${n}`)} ${t('min')}`, `${t(`sp${n}`)} ${t('max')}`, `${t(`sp${n}`)} ${t('level')}`])]];
    for (const z of sh.zones || [])
      rows.push([z.zone, ...[0, 1, 2, 3, 4, 5].flatMap((e) => {
        const l = z.limits?.[e];
        return [z.values?.[e] ?? '', l?.min ?? '', l?.max ?? '', l?.level ?? ''];
      })]);
    downloadCsv(`sheet-${sh.machine}-${new Date().toISOString().slice(0, 10)}.csv`, rows);
  }
}
