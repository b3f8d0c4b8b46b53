// The alarm list: active and past alarms in one list, newest first, filtered by zone and
// state; acknowledge one, all shown or a zone; CSV and print. Service users can raise and
// clear a training fault on a zone of the simulated machine.
import { el, localTime, downloadCsv } from './words.js';

const STATES = ['unack-active', 'ack-active', 'unack-returned', 'normal'];
const UNACK = new Set(['unack-active', 'unack-returned']);

export class AlarmScreen {
  constructor(screens) {
    this.s = screens;
    this.zone = '';      // '' all, else "EX1/3"
    this.state = '';     // '' all, 'active', or one state
  }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    this.zoneSel = el('select', { class: 'zone-filter', 'aria-label': t('zone'), onchange: () => { this.zone = this.zoneSel.value; this.render(); } });
    this.stateSel = el('select', { class: 'state-filter', 'aria-label': t('state'), onchange: () => { this.state = this.stateSel.value; this.render(); } });
    this.stateSel.append(el('option', { value: '', text: t('allStates') }), el('option', { value: 'active', text: t('activeOnly') }),
      ...STATES.map((s) => el('option', { value: s, text: t(s) })));
    this.ackAll = el('button', { type: 'button', class: 'ack-shown', text: t('ackSel'), onclick: () => this.ackShown() });
    this.ackZone = el('button', { type: 'button', class: 'ack-zone', text: t('ackZone'), onclick: () => this.ackZoneNow() });
    // The tone on a new alarm, switched for this station only.
    this.sound = el('button', { type: 'button', class: 'alarm-sound', onclick: () => { this.s.soundOn = !this.s.soundOn; } });
    const bar = el('div', { class: 'toolbar no-print' },
      el('h2', { text: t('alarms') }), this.zoneSel, this.stateSel, this.ackAll, this.ackZone,
      el('span', { class: 'grow' }), this.sound,
      el('button', { type: 'button', class: 'csv', text: t('csv'), onclick: () => this.csv() }),
      el('button', { type: 'button', class: 'print', text: t('print'), onclick: () => window.print() }));
    if (this.s.session.service) {
      bar.append(el('button', { type: 'button', class: 'print-audit', text: `${t('auditList')} · ${t('print')}`,
        onclick: () => { document.body.classList.add('print-audit'); window.print(); document.body.classList.remove('print-audit'); } }));
    }
    this.note = el('p', { class: 'note no-print' });
    this.printHead = el('h1', { class: 'print-only' });
    this.table = el('table', { class: 'alarm-list' });
    const scroller = el('div', { class: 'scroll' }, this.table);
    root.append(bar, this.printHead, this.note, scroller);
    if (this.s.session.service) root.append(this.trainingBox());
    this.soundChanged();
    this.render();
  }

  soundChanged() {
    const on = this.s.soundOn;
    this.sound.textContent = `♪ ${on ? this.s.t('soundOn') : this.s.t('soundOff')}`;
    this.sound.classList.toggle('muted', !on);
    this.sound.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  trainingBox() {
    const t = this.s.t;
    const zone = el('select', { class: 'training-zone', 'aria-label': t('zone') });
    for (let z = 1; z <= 24; z++) zone.append(el('option', { value: String(z), text: `${t('zone')} ${z}` }));
    const fault = el('select', { class: 'training-fault', 'aria-label': t('faultNumber') });
    for (const n of [1, 2, 3]) fault.append(el('option', { value: String(n), text: `${t('faultNumber')} ${n} (${t(`fault${n}`)})` }));
    const send = (f) => this.s.send({ t: 'trainingFault', zone: Number(zone.value), fault: f });
    return el('div', { class: 'training no-print' }, el('strong', { text: `${t('training')}:` }), zone, fault,
      el('button', { type: 'button', class: 'training-raise', text: t('raise'), onclick: () => send(Number(fault.value)) }),
      el('button', { type: 'button', class: 'training-clear', text: t('clear'), onclick: () => send(0) }));
  }

  alarmsChanged() { this.render(); }
  relabel() { this.root.replaceChildren(); this.mount(this.root); }
  update(msg) {
    if (msg.t === 'screenResult' && msg.for === 'ack' && !msg.ok)
      this.note.textContent = this.s.t(msg.code === 'notStored' ? 'ackNotStored' : 'needLogin');
    if (msg.t === 'screenResult' && msg.for === 'trainingFault' && !msg.ok) this.note.textContent = this.s.serverText(msg.error);
  }

  shown() {
    return this.s.sorted().filter((a) => {
      if (this.zone && `${a.machine}/${a.zone}` !== this.zone) return false;
      if (this.state === 'active') return a.state === 'unack-active' || a.state === 'ack-active';
      return !this.state || a.state === this.state;
    });
  }

  render() {
    if (!this.table) return;
    const t = this.s.t, lang = this.s.lang;
    const zones = new Map([...this.s.alarms.values()].filter((a) => a.zone)
      .map((a) => [`${a.machine}/${a.zone}`, `${a.machine} ${this.s.alarmZone(a)}`]));
    const keep = this.zone;
    this.zoneSel.replaceChildren(el('option', { value: '', text: t('allZones') }),
      ...[...zones.keys()].sort((a, b) => a.localeCompare(b, 'en', { numeric: true }))
        .map((z) => el('option', { value: z, text: zones.get(z) })));
    this.zoneSel.value = zones.has(keep) ? keep : '';
    this.zone = this.zoneSel.value;
    this.stateSel.value = this.state;
    const canAck = (this.s.session.level || 0) >= 1 && !!this.s.session.user;
    const rows = this.shown();
    this.ackAll.disabled = !canAck || !rows.some((a) => UNACK.has(a.state));
    this.ackZone.disabled = !canAck || !this.zone;
    this.note.textContent = canAck ? '' : t('needLogin');
    this.printHead.textContent = `${t('alarms')} · ${this.s.designation()} · ${localTime(Date.now(), lang)} · ${this.s.session.user || ''}`;
    const head = el('tr', {}, ...['state', 'raised', 'returned', 'acknowledged', 'machine', 'zone', 'text', '']
      .map((k) => el('th', { text: k ? t(k) : '' })));
    const body = rows.map((a) => {
      const ack = UNACK.has(a.state) && canAck
        ? el('button', { type: 'button', class: 'ack', text: t('ackOne'), onclick: () => this.s.send({ t: 'ack', id: a.id }) })
        : '';
      return el('tr', { class: `alarm ${a.state}`, 'data-id': String(a.id) },
        el('td', { class: 'state' }, el('span', { class: 'dot' }), t(a.state)),
        // data-label names a cell where a phone shows the rows as cards, without the header.
        el('td', { class: 'time', 'data-label': t('raised'), text: localTime(a.raised, lang) }),
        el('td', { class: 'time', 'data-label': t('returned'), text: localTime(a.returned, lang) }),
        el('td', { class: 'time', 'data-label': t('acknowledged'),
          text: a.acknowledged ? `${localTime(a.acknowledged, lang)} ${t('by')} ${a.by}` : '' }),
        el('td', { class: 'machine', text: a.machine || '—' }),
        el('td', { class: 'zone', dir: 'auto', 'data-label': t('zone'), text: a.zone ? this.s.alarmZone(a) : '' }),
        el('td', { class: 'text', dir: 'auto', text: this.s.alarmText(a) }),
        el('td', { class: 'no-print' }, ack));
    });
    this.table.replaceChildren(el('thead', {}, head), el('tbody', {}, ...body));
    if (!rows.length) this.table.append(el('tbody', {}, el('tr', {}, el('td', { colspan: '8', class: 'empty', text: t('noAlarms') }))));
  }

  ackShown() {
    const ids = this.shown().filter((a) => UNACK.has(a.state)).map((a) => a.id);
    if (ids.length) this.s.send({ t: 'ack', ids });
  }

  ackZoneNow() {
    if (!this.zone) return;
    const [machine, zone] = this.zone.split('/');
    this.s.send({ t: 'ack', machine, zone: Number(zone) });
  }

  csv() {
    const t = this.s.t, lang = this.s.lang;
    const rows = [['id', t('state'), t('raised'), t('returned'), t('acknowledged'), t('by'), t('machine'), t('zone'), t('text')]];
    for (const a of this.shown())
      rows.push([a.id, t(a.state), localTime(a.raised, lang), localTime(a.returned, lang), localTime(a.acknowledged, lang),
        a.by || '', a.machine, a.zone || '', this.s.alarmText(a)]);
    downloadCsv(`alarms-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-')}.csv`, rows);
  }
}
