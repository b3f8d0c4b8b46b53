// Trends: per zone the actual value (minimum and maximum per pixel column, as the host reads
// them from its history), the set-point with its tolerance band and the controller output.
// Six charts for the page's zones, or one for a zone whose actual value was pressed.
// Ranges, zoom (drag or +/−), pan, a live mode that follows, a cursor with values and time,
// and CSV of what is shown.
import uPlot from '/node_modules/uplot/dist/uPlot.esm.js';
import { el, localTime, downloadCsv } from './words.js';

const RANGES = [['10 min', 600e3], ['1 h', 3600e3], ['8 h', 8 * 3600e3], ['24 h', 24 * 3600e3]];
let cssAdded = false;

function addCss() {
  if (cssAdded) return;
  cssAdded = true;
  document.head.append(el('link', { rel: 'stylesheet', href: '/node_modules/uplot/dist/uPlot.min.css' }));
}

export class TrendScreen {
  constructor(screens, opts) {
    this.s = screens;
    this.single = opts.single ? opts.zone : 0;
    this.span = RANGES[0][1];
    this.to = Date.now();
    this.live = true;
    this.req = 0;
    this.charts = [];
    this.data = new Map();
    addCss();
  }

  zones() {
    if (this.single) return [this.single];
    const first = (this.s.page - 1) * 6 + 1;
    return [first, first + 1, first + 2, first + 3, first + 4, first + 5];
  }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    this.rangeBtns = RANGES.map(([label, ms]) => el('button', { type: 'button', class: 'range', dir: 'ltr', 'data-ms': String(ms), text: label,
      onclick: () => { this.span = ms; this.follow(true); } }));
    this.liveBtn = el('button', { type: 'button', class: 'live', text: t('live'), onclick: () => this.follow(!this.live) });
    const bar = el('div', { class: 'toolbar no-print' },
      el('h2', { text: `${t('trends')} · ${this.s.designation()}` + (this.single ? ` · ${t('zone')} ${this.single}` : '') }),
      ...this.rangeBtns,
      el('button', { type: 'button', class: 'pan-back', text: '◀', title: t('back'), onclick: () => this.pan(-0.5) }),
      el('button', { type: 'button', class: 'zoom-in', text: t('zoomIn'), onclick: () => this.zoom(0.5) }),
      el('button', { type: 'button', class: 'zoom-out', text: t('zoomOut'), onclick: () => this.zoom(2) }),
      el('button', { type: 'button', class: 'pan-forward', text: '▶', title: t('forward'), onclick: () => this.pan(0.5) }),
      this.liveBtn, el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'csv', text: t('csv'), onclick: () => this.csv() }),
      el('button', { type: 'button', class: 'print', text: t('print'), onclick: () => window.print() }));
    this.span_ = el('div', { class: 'span-text', dir: 'ltr' });
    this.grid = el('div', { class: `trend-grid ${this.single ? 'single' : 'six'}`, dir: 'ltr' });
    root.append(bar, this.span_, this.grid);
    this.build();
    this.fetch();
    this.timer = setInterval(() => { if (this.live) { this.to = Date.now(); this.fetch(); } }, 2000);
  }

  unmount() {
    clearInterval(this.timer);
    for (const c of this.charts) c.plot.destroy();
    this.charts = [];
  }

  relabel() { this.unmount(); this.root.replaceChildren(); this.mount(this.root); }

  build() {
    const t = this.s.t;
    for (const c of this.charts) c.plot.destroy();
    this.charts = [];
    this.grid.replaceChildren();
    for (const zone of this.zones()) {
      const box = el('div', { class: 'trend', 'data-zone': String(zone) }, el('div', { class: 'trend-title', text: `${t('zone')} ${zone}` }));
      this.grid.append(box);
      const { width, height } = this.sizeFor(box);
      const opts = {
        width, height,
        cursor: { sync: { key: 'tavrel-trend' }, drag: { x: true, y: false } },
        scales: { x: { time: true }, y: { auto: true }, out: { range: [0, 100] } },
        legend: { live: true },
        series: [
          { label: t('time'), value: (u, v) => (v == null ? '' : localTime(v * 1000, this.s.lang)) },
          { label: `${t('actual')} ↓`, stroke: '#1f6fd1', width: 2 },
          { label: `${t('actual')} ↑`, stroke: '#1f6fd1', width: 2 },
          { label: t('setPoint'), stroke: '#1a8f3c', width: 1.5 },
          { label: t('lower'), stroke: '#d08a00', dash: [6, 4], width: 1 },
          { label: t('upper'), stroke: '#d08a00', dash: [6, 4], width: 1 },
          { label: `${t('output')} %`, stroke: '#a23cc9', width: 1, scale: 'out' },
        ],
        bands: [{ series: [2, 1], fill: 'rgba(31,111,209,0.18)' }, { series: [5, 4], fill: 'rgba(208,138,0,0.08)' }],
        axes: [
          { values: (u, splits) => splits.map((v) => new Date(v * 1000).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' })) },
          { label: '°C' },
          { scale: 'out', side: 1, label: '%', grid: { show: false } },
        ],
        hooks: {
          setSelect: [(u) => {
            if (u.select.width < 4) return;
            const a = u.posToVal(u.select.left, 'x') * 1000, b = u.posToVal(u.select.left + u.select.width, 'x') * 1000;
            u.setSelect({ left: 0, width: 0 }, false);
            this.live = false;
            this.to = b;
            this.span = Math.max(60e3, b - a);
            this.fetch();
          }],
        },
      };
      const plot = new uPlot(opts, [[], [], [], [], [], [], []], box);
      this.charts.push({ zone, box, plot });
    }
  }

  sizeFor(box) {
    const r = this.grid.getBoundingClientRect();
    const cols = this.single ? 1 : (r.width > 900 ? 3 : 2);
    const rows = this.single ? 1 : Math.ceil(6 / cols);
    const width = Math.max(240, Math.floor(r.width / cols) - 16);
    const height = Math.max(140, Math.floor(r.height / rows) - (this.single ? 90 : 110));
    return { width, height };
  }

  resize() {
    for (const c of this.charts) c.plot.setSize(this.sizeFor(c.box));
  }

  follow(on) {
    this.live = on;
    if (on) this.to = Date.now();
    this.fetch();
  }

  pan(fraction) {
    this.live = false;
    this.to = Math.min(Date.now(), this.to + fraction * this.span);
    this.fetch();
  }

  zoom(factor) {
    const mid = this.to - this.span / 2;
    this.span = Math.min(24 * 3600e3 * 7, Math.max(60e3, this.span * factor));
    this.to = this.live ? Date.now() : Math.min(Date.now(), mid + this.span / 2);
    this.fetch();
  }

  fetch() {
    const from = Math.round(this.to - this.span), to = Math.round(this.to);
    const columns = Math.max(50, Math.min(4000, Math.round(this.charts[0]?.plot.bbox.width / devicePixelRatio || 600)));
    this.req += 1;
    this.s.send({ t: 'trend', req: this.req, machine: this.s.designation(), zones: this.zones(), from, to, columns });
    this.liveBtn.classList.toggle('on', this.live);
    for (const b of this.rangeBtns) b.classList.toggle('on', Number(b.dataset.ms) === this.span);
    // Each time isolated, so that right-to-left dates keep their own order inside the range.
    this.span_.replaceChildren(el('bdi', { text: localTime(from, this.s.lang) }), ' – ', el('bdi', { text: localTime(to, this.s.lang) }));
  }

  update(msg) {
    if (msg.t !== 'trend' || msg.req !== this.req) return;
    for (const z of msg.zones) {
      this.data.set(z.zone, z);
      const chart = this.charts.find((c) => c.zone === z.zone);
      if (!chart) continue;
      const x = z.t.map((v) => v / 1000);
      chart.plot.batch(() => {
        chart.plot.setData([x, z.actualMin, z.actualMax, z.setPoint, z.lower, z.upper, z.outputMax], false);
        chart.plot.setScale('x', { min: msg.from / 1000, max: msg.to / 1000 });
      });
      chart.box.classList.toggle('empty', x.length === 0);
      chart.box.dataset.points = String(x.length);
    }
    this.grid.dataset.loaded = String(this.req);
  }

  csv() {
    const t = this.s.t;
    const rows = [[t('zone'), t('time'), `${t('actual')} min`, `${t('actual')} max`, t('setPoint'), t('lower'), t('upper'),
      `${t('output')} min`, `${t('output')} max`]];
    for (const zone of this.zones()) {
      const z = this.data.get(zone);
      if (!z) continue;
      for (let i = 0; i < z.t.length; i += 2)
        rows.push([zone, new Date(z.t[i]).toISOString(), z.actualMin[i], z.actualMax[i], z.setPoint[i], z.lower[i], z.upper[i],
          z.outputMin[i], z.outputMax[i]]);
    }
    downloadCsv(`trend-${this.s.designation()}-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-')}.csv`, rows);
  }
}
