// Trends: per zone the actual value (minimum and maximum per pixel column, as the host reads
// them from its history), the set-point with its tolerance band and the controller output.
// Six charts for the page's zones, or one for a zone whose actual value or chart was touched,
// across the whole screen. Ranges, zoom (+/−), pan (a drag or the arrows), a live mode that
// follows, the values and time under the pointer or finger, and CSV of what is shown.
import uPlot from '/node_modules/uplot/dist/uPlot.esm.js';
import { el, localTime, downloadCsv } from './words.js';

const RANGES = [['10 min', 600e3], ['1 h', 3600e3], ['8 h', 8 * 3600e3], ['24 h', 24 * 3600e3]];
let cssAdded = false;
const AXIS_FONT = '11px "DejaVu Sans Condensed", "DejaVu Sans", sans-serif';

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
      el('h2', { dir: 'auto', text: `${t('trends')} · ${this.s.designation()}` + (this.single ? ` · ${this.s.zoneTitle(this.single)}` : '') }),
      this.single ? el('button', { type: 'button', class: 'all-zones', text: t('allTrends'), onclick: () => this.s.open('trends') }) : null,
      ...this.rangeBtns,
      el('button', { type: 'button', class: 'pan-back', text: '◀', title: t('back'), onclick: () => this.pan(-0.5) }),
      el('button', { type: 'button', class: 'zoom-in', text: t('zoomIn'), onclick: () => this.zoom(0.5) }),
      el('button', { type: 'button', class: 'zoom-out', text: t('zoomOut'), onclick: () => this.zoom(2) }),
      el('button', { type: 'button', class: 'pan-forward', text: '▶', title: t('forward'), onclick: () => this.pan(0.5) }),
      this.liveBtn, el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'csv', text: t('csv'), onclick: () => this.csv() }),
      el('button', { type: 'button', class: 'print', text: t('print'), onclick: () => window.print() }));
    this.span_ = el('div', { class: 'span-text', dir: 'ltr' });
    // The charts stand as the zones do on the panel (zone 1 on the right in Arabic); inside a
    // chart time runs left to right.
    this.grid = el('div', { class: `trend-grid ${this.single ? 'single' : 'six'}` });
    this.key = el('div', { class: 'trend-key', dir: 'auto' });
    root.append(bar, this.span_, this.key, this.grid);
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

  series() {
    const t = this.s.t;
    return [
      { label: `${t('actual')} ↓`, stroke: '#1f6fd1', width: 2 },
      { label: `${t('actual')} ↑`, stroke: '#1f6fd1', width: 2 },
      { label: t('setPoint'), stroke: '#1a8f3c', width: 1.5 },
      { label: t('lower'), stroke: '#d08a00', dash: [6, 4], width: 1 },
      { label: t('upper'), stroke: '#d08a00', dash: [6, 4], width: 1 },
      { label: `${t('output')} %`, stroke: '#a23cc9', width: 1, scale: 'out' },
    ];
  }

  build() {
    const t = this.s.t;
    for (const c of this.charts) c.plot.destroy();
    this.charts = [];
    this.grid.replaceChildren();
    // One key for all six charts: each chart keeps its room for the curves.
    // The line's colour through the style object: the host's content policy drops style attributes.
    const line = (x) => { const i = el('i', { class: x.dash ? 'dash' : '' }); i.style.color = x.stroke; return i; };
    this.key.replaceChildren(...this.series().filter((x, i) => i !== 1).map((x) => el('span', { class: 'key-item' },
      line(x), x.label.replace(/ [↓↑]$/, ''))));
    this.key.hidden = !!this.single;
    for (const zone of this.zones()) {
      const readout = el('div', { class: 'trend-values', dir: 'ltr' });
      const box = el('div', { class: 'trend', 'data-zone': String(zone), dir: 'ltr' },
        el('div', { class: 'trend-head' }, el('div', { class: 'trend-title', dir: 'auto', text: this.s.zoneTitle(zone) }), readout));
      this.grid.append(box);
      const { width, height } = this.sizeFor(box);
      const opts = {
        width, height,
        cursor: { sync: { key: 'tavrel-trend' }, drag: { x: false, y: false } },
        scales: { x: { time: true }, y: { auto: true }, out: { range: [0, 100] } },
        legend: { show: !!this.single, live: true },
        series: [{ label: t('time'), value: (u, v) => (v == null ? '' : localTime(v * 1000, this.s.lang)) }, ...this.series()],
        bands: [{ series: [2, 1], fill: 'rgba(31,111,209,0.18)' }, { series: [5, 4], fill: 'rgba(208,138,0,0.08)' }],
        axes: [
          { size: 30, font: AXIS_FONT, values: (u, splits) => splits.map((v) => new Date(v * 1000).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' })) },
          // Narrow axes with small unit labels: the plot keeps its room.
          { size: 36, font: AXIS_FONT, label: '°C', labelSize: 14, labelGap: 0, labelFont: AXIS_FONT },
          { scale: 'out', side: 1, grid: { show: false }, size: 32, font: AXIS_FONT, label: '%', labelSize: 14, labelGap: 0, labelFont: AXIS_FONT },
        ],
        hooks: { setCursor: [(u) => this.readout(u, readout)] },
      };
      const plot = new uPlot(opts, [[], [], [], [], [], [], []], box);
      const chart = { zone, box, plot };
      this.charts.push(chart);
      this.bindTouch(chart);
    }
    requestAnimationFrame(() => this.resize());
  }

  // The values under the pointer or finger, in the six charts where there is no legend.
  readout(u, out) {
    const i = u.cursor.idx;
    if (this.single || i === null || i === undefined || u.data[0][i] === undefined) { out.textContent = ''; return; }
    const t = this.s.t, v = (k) => (u.data[k][i] === null || u.data[k][i] === undefined ? '–' : Math.round(u.data[k][i] * 10) / 10);
    out.textContent = `${localTime(u.data[0][i] * 1000, this.s.lang).split(' ').pop()}  ${t('actual')} ${v(2)} °C  ` +
      `${t('setPoint')} ${v(3)} °C  ${t('output')} ${v(6)} %`;
  }

  // Touch: a finger shows the values under it; a drag sideways pans the time; a tap on one of
  // the six charts gives that zone the whole screen.
  bindTouch(chart) {
    const over = chart.plot.over;
    over.style.touchAction = 'none';
    let down = null;
    const local = (ev) => { const r = over.getBoundingClientRect(); return { left: ev.clientX - r.left, top: ev.clientY - r.top }; };
    over.addEventListener('pointerdown', (ev) => {
      down = { x: ev.clientX, id: ev.pointerId, moved: false, min: chart.plot.scales.x.min, max: chart.plot.scales.x.max };
      over.setPointerCapture(ev.pointerId);
      chart.plot.setCursor(local(ev));
    });
    over.addEventListener('pointermove', (ev) => {
      if (!down || down.id !== ev.pointerId) {
        if (ev.pointerType !== 'mouse') chart.plot.setCursor(local(ev));
        return;
      }
      const dx = ev.clientX - down.x;
      if (Math.abs(dx) > 10) down.moved = true;
      if (!down.moved) { chart.plot.setCursor(local(ev)); return; }
      // Dragged to the right: earlier times come into view.
      const shift = -dx / (chart.plot.over.clientWidth || 1) * (down.max - down.min);
      const end = Math.min(Date.now() / 1000, down.max + shift);
      for (const c of this.charts) c.plot.setScale('x', { min: end - (down.max - down.min), max: end });
    });
    const up = (ev) => {
      if (!down || down.id !== ev.pointerId) return;
      const was = down;
      down = null;
      if (was.moved) {
        this.live = false;
        this.to = chart.plot.scales.x.max * 1000;
        this.fetch();
      } else if (!this.single && ev.type === 'pointerup') {
        this.s.open('trends', { zone: chart.zone, single: true });
      }
    };
    over.addEventListener('pointerup', up);
    over.addEventListener('pointercancel', up);
  }

  sizeFor(box) {
    const r = this.grid.getBoundingClientRect();
    const cols = this.single ? 1 : r.width > 700 ? 3 : r.width > 450 ? 2 : 1;
    const rows = this.single ? 1 : Math.ceil(6 / cols);
    // A phone scrolls through its charts, one a screen's width, each of a readable height.
    const cellH = cols === 1 && !this.single ? Math.max(220, r.height / 2) : r.height / Math.min(rows, 2);
    const cs = getComputedStyle(this.grid);
    const gap = parseFloat(cs.columnGap) || 8, pad = (parseFloat(cs.paddingLeft) || 8) * 2;
    const width = Math.max(160, Math.floor((r.width - pad - gap * (cols - 1)) / cols) - 10);
    const legend = box.querySelector('.u-legend')?.offsetHeight || 0;
    const title = box.querySelector('.trend-head')?.offsetHeight || 24;
    const height = Math.max(90, Math.floor(cellH - gap - title - legend - 12));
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
