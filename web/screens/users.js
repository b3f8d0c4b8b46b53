// Key 3: every user changes their own password; service users (level 5) list, add and remove
// users, set levels and reset passwords. Changes take effect at the user's next login.
import { el } from './words.js';

export class UserScreen {
  constructor(screens) { this.s = screens; this.items = []; }

  mount(root) {
    const t = this.s.t;
    this.root = root;
    const field = (label, input) => el('label', {}, el('span', { text: t(label) }), input);
    const pw = (name, auto) => el('input', { type: 'password', name, autocomplete: auto, maxlength: '256' });
    this.own = el('form', { class: 'own-password', onsubmit: (ev) => { ev.preventDefault(); this.changeOwn(); } },
      el('h3', { text: t('ownPassword') }),
      field('oldPassword', pw('old', 'current-password')), field('newPassword', pw('new', 'new-password')),
      field('repeat', pw('repeat', 'new-password')),
      el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'change', text: t('change') })),
      el('p', { class: 'result own-result' }));
    root.append(el('div', { class: 'toolbar' }, el('h2', { text: `${t('users')} · ${this.s.session.user || '—'}` })));
    const cols = el('div', { class: 'user-columns' });
    if (this.s.session.user) cols.append(this.own);
    else cols.append(el('p', { class: 'note login-first', text: t('loginFirst') }));
    if (this.s.session.service) {
      this.table = el('table', { class: 'user-list' });
      const level = el('select', { name: 'level' }, ...[0, 1, 2, 3, 4, 5].map((n) => el('option', { value: String(n), text: String(n) })));
      this.addForm = el('form', { class: 'user-add', onsubmit: (ev) => { ev.preventDefault(); this.add(); } },
        el('h3', { text: t('add') }),
        field('name', el('input', { name: 'name', maxlength: '32', autocomplete: 'off' })), field('level', level),
        field('password', pw('password', 'new-password')),
        el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'add', text: t('add') })),
        el('p', { class: 'result add-result' }));
      cols.append(el('div', { class: 'admin' }, el('h3', { text: t('userList') }), this.table, this.addForm));
      this.s.send({ t: 'users' });
    }
    root.append(cols);
  }

  relabel() { this.root.replaceChildren(); this.mount(this.root); }

  changeOwn() {
    const f = new FormData(this.own), t = this.s.t;
    const out = this.own.querySelector('.result');
    if (f.get('new') !== f.get('repeat')) { out.textContent = t('mismatch'); out.className = 'result own-result bad'; return; }
    this.pending = 'password';
    this.s.send({ t: 'password', old: f.get('old'), new: f.get('new') });
  }

  add() {
    const f = new FormData(this.addForm);
    this.pending = 'userSave';
    this.s.send({ t: 'userSave', name: String(f.get('name')).trim(), level: Number(f.get('level')), password: f.get('password'),
      create: true });
  }

  update(msg) {
    const t = this.s.t;
    if (msg.t === 'users') { this.items = msg.items; this.renderList(); return; }
    if (msg.t !== 'screenResult') return;
    const text = msg.ok ? t('saved') : this.s.serverText(msg.error);
    if (msg.for === 'password' && this.own) {
      const out = this.own.querySelector('.result');
      out.textContent = text;
      out.className = `result own-result ${msg.ok ? 'ok' : 'bad'}`;
      if (msg.ok) this.own.reset();
    } else if (this.addForm && ['userSave', 'userRemove'].includes(msg.for)) {
      const out = this.addForm.querySelector('.result');
      out.textContent = text;
      out.className = `result add-result ${msg.ok ? 'ok' : 'bad'}`;
      if (msg.ok && msg.for === 'userSave') this.addForm.reset();
    }
  }

  // The new password goes into a password field of the station's own dialog, never in clear.
  askReset(u) {
    const t = this.s.t;
    this.resetBox?.remove();
    const input = el('input', { type: 'password', name: 'password', autocomplete: 'new-password', maxlength: '256', required: true });
    const d = el('dialog', { class: 'reset-box' },
      el('form', { method: 'dialog', onsubmit: (ev) => {
        ev.preventDefault();
        if (!input.value) return;
        this.pending = 'userSave';
        this.s.send({ t: 'userSave', name: u.name, level: u.level, password: input.value });
        d.close();
      } },
      el('h3', { dir: 'auto', text: `${t('reset')}: ${u.name}` }),
      el('label', {}, el('span', { text: t('newPassword') }), input),
      el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'reset-ok', text: 'OK' }),
        el('button', { type: 'button', class: 'reset-cancel', text: t('cancelWord'), onclick: () => d.close() }))));
    d.addEventListener('close', () => d.remove());
    document.body.append(d);
    this.resetBox = d;
    d.showModal();
    input.focus();
  }

  renderList() {
    if (!this.table) return;
    const t = this.s.t;
    const head = el('tr', {}, el('th', { text: t('name') }), el('th', { text: t('level') }), el('th'), el('th'));
    const rows = this.items.map((u) => {
      const level = el('select', { class: 'level', 'aria-label': t('level') },
        ...[0, 1, 2, 3, 4, 5].map((n) => el('option', { value: String(n), text: String(n) })));
      level.value = String(u.level);
      level.addEventListener('change', () => this.s.send({ t: 'userSave', name: u.name, level: Number(level.value) }));
      const reset = el('button', { type: 'button', class: 'reset', text: t('reset'), onclick: () => this.askReset(u) });
      const remove = el('button', { type: 'button', class: 'remove', text: t('remove'), disabled: u.name === this.s.session.user,
        onclick: () => { if (confirm(`${t('confirmRemove')} ${u.name}`)) this.s.send({ t: 'userRemove', name: u.name }); } });
      return el('tr', { 'data-user': u.name }, el('td', { dir: 'auto', text: u.name }), el('td', {}, level), el('td', {}, reset), el('td', {}, remove));
    });
    this.table.replaceChildren(el('thead', {}, head), el('tbody', {}, ...rows));
  }
}
