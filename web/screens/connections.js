// Behind the machine screen, for service users: each machine's process connection, its state
// since when, the last good poll, round trips and request counts (for MQTT: the last message,
// messages and commands per minute, command round trips), the last error in the station's
// words, and what each zone shows. Asked anew every second while open.
import { el } from './words.js';
import { reasonText } from '../reasons.js';

// Counts "a / b / c" read in the order of their label's words, so in the page's direction.
const COUNTS = true;
const QUALITY = { live: 'qLive', stale: 'qStale', invalid: 'qInvalid', 'no-connection': 'qNoConnection', 'not-mapped': 'qNotMapped' };

// A reason standing alone begins as a sentence does (Arabic has no capitals).
const sentence = (text, lang) => text.charAt(0).toLocaleUpperCase(lang) + text.slice(1);

export class ConnectionScreen {
  constructor(screens) { this.s = screens; this.data = null; }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    this.list = el('div', { class: 'connection-list' });
    root.append(el('div', { class: 'toolbar' }, el('h2', { text: t('connections') }), el('span', { class: 'grow' }),
      el('button', { type: 'button', class: 'back-machines', text: t('machines'), onclick: () => this.s.open('machines') })),
    this.list);
    this.ask();
    this.timer = setInterval(() => this.ask(), 1000);
    if (this.data) this.render();
  }

  unmount() { clearInterval(this.timer); }
  relabel() { this.root.replaceChildren(); clearInterval(this.timer); this.mount(this.root); }
  ask() { this.s.send({ t: 'connections' }); }

  update(msg) {
    if (msg.t === 'screenResult' && msg.of === 'connections' && !msg.ok) {
      this.list.replaceChildren(el('p', { class: 'result', text: this.s.t('needService') }));
      return;
    }
    if (msg.t !== 'connections') return;
    this.data = msg;
    this.render();
  }

  render() {
    const t = this.s.t;
    const now = this.data.now || Date.now();
    // A moment as its clock time and age, kept left to right in a right-to-left line.
    const ago = (ms) => {
      if (!ms) return t('never');
      const s = Math.max(0, Math.round((now - ms) / 1000));
      const clock = new Date(ms).toLocaleTimeString(this.s.lang, { hour12: false });
      return el('bdi', { dir: 'ltr', text: s < 60 ? `${clock} (${s} s)` : s < 3600 ? `${clock} (${Math.floor(s / 60)} min)` : clock });
    };
    const ms = (v) => (v >= 10 ? `${Math.round(v)} ms` : `${v.toFixed(1)} ms`);
    this.list.replaceChildren(...this.data.machines.map((m) => {
      const rows = [[t('connection'), m.connection]];
      const why = (code, english) => reasonText(this.s.lang, code, english);
      // The reason has a row of its own: after "No connection: " most reasons would name the
      // connection a second time.
      if (m.kind === 'sim') rows.push([t('state'), t('simulated')]);
      else {
        rows.push([t('state'), m.connected ? t('connected') : t('notConnected')]);
        if (!m.connected && (m.why?.code || m.reason)) rows.push([t('reason'), sentence(why(m.why, m.reason), this.s.lang)]);
        rows.push([t('since'), ago(m.since)]);
      }
      const l = m.link;
      const trips = l && l.roundTrips > 0 ? `${ms(l.p50)} / ${ms(l.p99)}` : '—';
      if (l && l.messages !== undefined) {
        rows.push([t('lastMessage'), ago(l.lastGood)],
          [t('messagesPerMinute'), String(l.messages), COUNTS],
          [t('commandsPerMinute'), `${l.commands} / ${l.confirmed} / ${l.notConfirmed}`, COUNTS],
          [t('commandRoundTrip'), trips]);
      } else if (l) {
        rows.push([t('lastGood'), ago(l.lastGood)],
          [t('roundTrip'), trips],
          [t('perMinute'), `${l.requests} / ${l.errors}`, COUNTS]);
      }
      if (l) rows.push([t('lastError'), l.lastError || l.lastWhy?.code ? [sentence(why(l.lastWhy, l.lastError), this.s.lang), ' · ', ago(l.lastErrorAt)] : t('none')]);
      const zones = el('div', { class: 'zone-quality', role: 'list' }, ...(m.zones || []).map((q, i) =>
        el('span', { class: `zq ${q}`, role: 'listitem', title: `${t('zone')} ${i + 1}: ${t(QUALITY[q] || q)}`, text: String(i + 1) })));
      return el('article', { class: `connection ${m.kind === 'sim' || m.connected ? 'up' : 'down'}`, 'data-machine': m.designation },
        el('h3', {}, el('span', { class: 'bez', text: m.designation }), el('span', { class: 'kind', text: m.kind })),
        el('dl', {}, ...rows.flatMap(([k, v, counts]) =>
          [el('dt', { text: k }), el('dd', { dir: counts ? undefined : 'auto' }, ...[v].flat())])),
        m.zones ? zones : '',
        m.zones ? el('p', { class: 'zq-legend' }, ...Object.entries(QUALITY).map(([q, w]) =>
          el('span', {}, el('span', { class: `zq ${q}`, text: ' ' }), t(w)))) : '');
    }));
  }
}
