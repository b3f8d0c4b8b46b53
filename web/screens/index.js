// The host's screens over the panel: alarms, trends, machines (and behind them the connection
// diagnostics), users and the set-point sheet.
// A screen sits between the panel's header and footer, so that the header (with the alarm
// banner) and the footer keys stay in reach on every screen. The host says which screen a
// footer key opens; key 1 returns to the zone panel.
import { wordsFor, serverText, el } from './words.js';
import { AlarmScreen } from './alarms.js';
import { TrendScreen } from './trends.js';
import { MachineScreen } from './machines.js';
import { UserScreen } from './users.js';
import { SheetScreen } from './sheet.js';
import { ConnectionScreen } from './connections.js';

const SOUND_KEY = 'tavrel.alarmSound';
const ACTIVE = new Set(['unack-active', 'ack-active']);
const UNACK = new Set(['unack-active', 'unack-returned']);

export class Screens {
  constructor({ send, view, logout }) {
    this.send = send;
    this.view = view;
    this.logout = logout;
    this.alarms = new Map();  // id -> item, every alarm the station knows
    this.machines = [];
    this.machine = 1;
    this.page = 1;
    this.lang = 'de';
    this.t = wordsFor('de');
    this.session = {};
    this.current = null;  // the open screen
    this.root = el('section', { id: 'screen', class: 'screen', hidden: true, 'aria-live': 'polite' });
    document.body.append(this.root);
    this.ende = this.buildEnde();
    window.addEventListener('resize', () => this.place());
    // A zone's actual value opens that zone's trend over the panel.
    view.root.addEventListener('click', (ev) => {
      const target = ev.target.closest('.ctl.IstWert');
      if (!target) return;
      const entry = view.controls.get(target.dataset.id);
      if (entry) this.open('trends', { zone: (this.page - 1) * 6 + entry.index, single: true });
    });
  }

  get soundOn() { return localStorage.getItem(SOUND_KEY) !== 'off'; }
  set soundOn(on) { localStorage.setItem(SOUND_KEY, on ? 'on' : 'off'); this.renderBanner(); }

  serverText(reason) { return serverText(this.lang, reason); }

  // A zone as the panel names it ("Zylinder 7"); a zone off the shown page by its number.
  zoneTitle(zone) {
    const z = zone - (this.page - 1) * 6;
    const c = z >= 1 && z <= 6 ? this.view.controls.get(`Beschreibung(${z})`) : null;
    return String(c?.props.text ?? '').trim() || `${this.t('zone')} ${zone}`;
  }

  designation() { return this.machines[this.machine - 1] || this.session.designation || ''; }

  // After every snapshot: the panel was built anew, so the banner goes into its new header.
  loaded(session) {
    this.session = session || {};
    this.lang = this.session.lang || 'de';
    this.t = wordsFor(this.lang);
    this.ende.querySelector('p').textContent = this.t('endAsk');
    this.ende.querySelector('.yes').textContent = this.t('yes');
    this.ende.querySelector('.no').textContent = this.t('no');
    const header = document.querySelector('.ctl.Header');
    // A header that grows (a connection flag on a narrow screen wraps it) moves the screen down.
    if (header && this.observedHeader !== header) {
      this.observedHeader = header;
      this.headerSize = this.headerSize || new ResizeObserver(() => this.place());
      this.headerSize.disconnect();
      this.headerSize.observe(header);
      for (const child of header.children) this.headerSize.observe(child);
    }
    if (header && !header.querySelector('.alarm-banner')) {
      this.banner = el('div', { class: 'alarm-banner' });
      this.bannerText = el('button', { type: 'button', class: 'alarm-text', onclick: () => this.open('alarms') });
      this.banner.append(this.bannerText);
      new ResizeObserver(() => this.fitBanner()).observe(this.banner);
      const spacer = header.querySelector('.spacer');
      header.insertBefore(this.banner, spacer || null);
      this.view.fit();  // a phone's header bar has grown by the banner's row
    }
    this.changed();
    this.current?.relabel?.();
    this.place();
    // The list in this session's language, and the machines; asked once the client counts
    // itself online, which it does right after the snapshot.
    setTimeout(() => this.send({ t: 'alarmList' }), 0);
  }

  // After every delta of the panel: the zone marks.
  applied() { this.markZones(); }

  handle(msg) {
    switch (msg.t) {
      case 'alarms':
        this.alarms.clear();
        for (const a of msg.items || []) this.alarms.set(a.id, a);
        if (msg.machines) this.machines = msg.machines;
        if (msg.machine) this.machine = msg.machine;
        this.changed();
        return true;
      case 'alarm':
        this.alarms.set(msg.item.id, msg.item);
        if (msg.new) this.beep();
        this.changed();
        return true;
      case 'station':
        this.page = msg.page || this.page;
        if (msg.machine) this.machine = msg.machine;
        if (msg.machines) this.machines = msg.machines;
        this.changed();
        return true;
      case 'screen':
        if (msg.page) this.page = msg.page;
        if (msg.machine) this.machine = msg.machine;
        if (msg.name === 'panel') this.close();
        else if (msg.name === 'ende') this.askEnde();
        else this.open(msg.name);
        return true;
      case 'trend': case 'sheet': case 'users': case 'screenResult': case 'auditList': case 'connections':
        this.current?.update?.(msg);
        return true;
      default:
        return false;
    }
  }

  open(name, opts = {}) {
    const kinds = { alarms: AlarmScreen, trends: TrendScreen, machines: MachineScreen, users: UserScreen, sheet: SheetScreen,
      connections: ConnectionScreen };
    const Kind = kinds[name];
    if (!Kind) return;
    this.close();
    this.root.hidden = false;
    this.root.dataset.screen = name;
    document.body.classList.add('screen-open');
    this.current = new Kind(this, opts);
    this.root.replaceChildren();
    this.current.mount(this.root);
    this.place();
  }

  close() {
    this.current?.unmount?.();
    this.current = null;
    this.root.replaceChildren();
    this.root.hidden = true;
    delete this.root.dataset.screen;
    document.body.classList.remove('screen-open');
  }

  // Between the header's bottom and the footer's top, as the panel is scaled now.
  place() {
    const header = document.querySelector('.ctl.Header');
    const footer = document.querySelector('.ctl.Fußzeile');
    const panel = this.view.root.getBoundingClientRect();
    const top = header ? header.getBoundingClientRect().bottom : panel.top;
    const bottom = footer ? footer.getBoundingClientRect().top : panel.bottom;
    Object.assign(this.root.style, { left: `${panel.left}px`, width: `${panel.width}px`, top: `${top}px`,
      height: `${Math.max(100, bottom - top)}px` });
    this.current?.resize?.();
  }

  // Everything that shows the alarms: the banner, the page keys, the zones and an open list.
  changed() {
    this.renderBanner();
    this.markZones();
    this.current?.alarmsChanged?.();
  }

  sorted() {
    return [...this.alarms.values()].sort((a, b) => (b.raised - a.raised) || (b.id - a.id));
  }

  // The banner always says what it counts: "2 aktiv, quittiert", "3 aktiv, 1 nicht quittiert"
  // with the newest unacknowledged alarm beside it, or "Keine Alarme".
  renderBanner() {
    if (!this.bannerText) return;
    const t = this.t;
    const all = this.sorted();
    const active = all.filter((a) => ACTIVE.has(a.state));
    const unack = all.filter((a) => UNACK.has(a.state));
    const newest = unack[0];
    this.bannerText.replaceChildren();
    this.banner.classList.toggle('quiet', !newest && active.length === 0);
    this.banner.classList.toggle('unack', !!newest);
    let summary;
    if (!active.length && !unack.length) summary = t('bannerNone');
    else if (!unack.length) summary = `${active.length} ${t('bannerActive')}, ${t('bannerAcked')}`;
    else if (active.length) summary = `${active.length} ${t('bannerActive')}, ${unack.length} ${t('bannerUnack')}`;
    else summary = `${unack.length} ${t('bannerReturned')}`;
    this.bannerText.title = summary;
    // Each half of the summary stays whole; a crowded header breaks the line between them.
    const halves = summary.split(/(?<=,) /);
    const count = el('span', { class: 'count', dir: 'auto' });
    halves.forEach((h, i) => { if (i) count.append(' '); count.append(el('span', { class: 'half', text: h })); });
    this.bannerText.append(count);
    if (newest) {
      const where = newest.zone ? `${newest.machine} ${this.alarmZone(newest)}: ` : '';
      this.bannerText.append(el('span', { class: 'newest', dir: 'auto', text: where + this.alarmText(newest) }));
    }
    this.current?.soundChanged?.();
    this.fitBanner();
  }

  // A header too full for all its words (a connection flag beside the banner on a small panel):
  // the flag and the error key keep their symbols, their words go to their titles; the newest
  // alarm's words show only where they fit beside the count, never a sliver of them. Measured a
  // frame later, outside the resize observer's own pass.
  fitBanner() {
    if (this.fitPending) return;
    this.fitPending = true;
    requestAnimationFrame(() => {
      this.fitPending = false;
      const header = this.banner?.closest('.Header'), text = this.bannerText, count = text?.querySelector('.count');
      if (!header || !count) return;
      header.classList.remove('crowded');
      if (header.scrollWidth > header.clientWidth + 1) header.classList.add('crowded');
      this.banner.classList.toggle('no-room', text.clientWidth - count.offsetWidth - 30 < 90);
    });
  }

  // An alarm's zone as the panel names it ("Zylinder 3"), by its number where it has no name.
  alarmZone(a) { return a.zoneName || `${this.t('zone')} ${a.zone}`; }

  alarmText(a) {
    if (a.source === 'deviation') return this.t(`deviation${a.text}`);
    if (a.source === 'host') {
      // Host fault keys: "audit", "history", "connection:<machine>".
      const [kind, what] = String(a.text).split(':');
      const words = this.t(`host${kind}`);
      if (words === `host${kind}`) return `${this.t('host')}: ${a.text}`;
      return what ? `${words}: ${what}` : words;
    }
    return a.text;
  }

  // Page keys (5 back, 6 forward) and the zones of the shown page mark active alarms.
  markZones() {
    const bez = this.designation();
    const pages = new Set(), zones = new Set();
    for (const a of this.alarms.values()) {
      if (!ACTIVE.has(a.state) || a.machine !== bez || !a.zone) continue;
      pages.add(a.page);
      zones.add(a.zone);
    }
    const footer = document.querySelector('.ctl.Fußzeile');
    if (footer) {
      const before = [...pages].some((p) => p < this.page), after = [...pages].some((p) => p > this.page);
      footer.querySelector('button[data-key="5"]')?.classList.toggle('alarm-mark', before);
      footer.querySelector('button[data-key="6"]')?.classList.toggle('alarm-mark', after);
    }
    for (let z = 1; z <= 6; z++) {
      const box = this.view.root.querySelector(`[data-id="Heizung(${z})"]`);
      box?.classList.toggle('zone-alarm', zones.has((this.page - 1) * 6 + z));
    }
    // "Off" and "fault" share the panel's red; the station tells them apart.
    for (const [, entry] of this.view.controls) {
      if (entry.name !== 'Zustand') continue;
      const ref = String(entry.props.textRef || '');
      entry.el.classList.toggle('zone-off', ref.endsWith('.11'));
      entry.el.classList.toggle('zone-fault', ref.endsWith('.12'));
    }
  }

  beep() {
    if (!this.soundOn) return;
    try {
      this.audio = this.audio || new AudioContext();
      const o = this.audio.createOscillator(), g = this.audio.createGain();
      o.frequency.value = 880;
      g.gain.setValueAtTime(0.2, this.audio.currentTime);
      g.gain.exponentialRampToValueAtTime(0.001, this.audio.currentTime + 0.4);
      o.connect(g).connect(this.audio.destination);
      o.start();
      o.stop(this.audio.currentTime + 0.4);
    } catch { /* a browser without sound */ }
  }

  buildEnde() {
    const d = el('dialog', { id: 'ende', class: 'ende' },
      el('p', { text: '' }),
      el('div', { class: 'buttons' },
        el('button', { type: 'button', class: 'yes', onclick: () => { d.close(); this.close(); this.logout(); } }),
        el('button', { type: 'button', class: 'no', onclick: () => d.close() })));
    document.body.append(d);
    return d;
  }

  askEnde() { if (!this.ende.open) this.ende.showModal(); }
}
