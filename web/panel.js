// Renders the panel's controls from the host's snapshot and deltas. Every control sits at its
// own position (twips / 15 = CSS px at the design scale), children inside their container.
// Texts always go in as text, never as markup.

const TWIPS = 15;

export function cssColor(c) {
  if (typeof c !== 'number') return '';
  const r = c & 0xff, g = (c >> 8) & 0xff, b = (c >> 16) & 0xff;
  return `rgb(${r}, ${g}, ${b})`;
}

export function pictureUrl(name) {
  return name ? '/pic/' + encodeURIComponent(name) : '';
}

function px(twips) { return (Number(twips) || 0) / TWIPS + 'px'; }

// Points to CSS px at the design scale (1 pt = 20 twips).
function fontPx(points) { return (Number(points) || 8.25) * 20 / TWIPS + 'px'; }

// A text wider than its control (other fonts than the original's) is set a little smaller
// rather than cut off.
function fitText(entry) {
  const span = entry.span;
  span.style.fontSize = '';
  if (!span.isConnected || entry.el.classList.contains('hidden')) return;
  const room = entry.el.clientWidth, need = span.scrollWidth;
  if (room > 0 && need > room) span.style.fontSize = `${Math.max(0.6, room / need) * 100}%`;
}

function numberText(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Math.round(v * 1000) / 1000);
  return String(v);
}

export class PanelView {
  constructor(root, handlers) {
    this.root = root;
    this.on = handlers;  // {click(i), zoneKey(i), knob(e, i, x), footer(k), keypad(k), limits(min, max, level), limitsCancel()}
    this.controls = new Map();  // id -> {el, type, name, index, props}
    this.session = {};
    this.scale = 1;
    this.knobDrag = null;
  }

  // Replaces everything with a full snapshot.
  load(snapshot) {
    this.root.replaceChildren();
    this.controls.clear();
    this.session = snapshot.session || {};
    this.surface = Object.assign({ width: 19200, height: 15360 }, snapshot.surface || {});
    this.root.style.width = px(this.surface.width);
    this.root.style.height = px(this.surface.height);
    this.drawLayer = document.createElement('div');
    this.drawLayer.className = 'drawings';
    this.root.append(this.drawLayer);
    for (const c of snapshot.controls) {
      const el = document.createElement(c.type === 'Fußzeile' || c.type === 'VWSKey' ? 'div' : 'div');
      el.className = `ctl ${c.type} ${c.name}`;
      el.dataset.id = c.id;
      const entry = { el, type: c.type, name: c.name, index: c.index, props: {} };
      this.controls.set(c.id, entry);
      this.build(entry);
    }
    for (const c of snapshot.controls) {
      const entry = this.controls.get(c.id);
      const parent = c.container && this.controls.get(c.container);
      (parent ? parent.el : this.root).append(entry.el);
    }
    for (const c of snapshot.controls) this.update(c.id, c.props);
    this.drawings(this.surface.drawings || []);
    this.fit();
  }

  // Applies the changed properties of a delta.
  apply(changes) {
    for (const [id, props] of Object.entries(changes)) {
      if (id === '') {
        Object.assign(this.surface, props);
        if ('width' in props || 'height' in props) {
          this.root.style.width = px(this.surface.width);
          this.root.style.height = px(this.surface.height);
          this.fit();
        }
        if (props.drawings) this.drawings(props.drawings);
        continue;
      }
      if (this.controls.has(id)) this.update(id, props);
    }
  }

  fit() {
    const w = (this.surface?.width || 19200) / TWIPS, h = (this.surface?.height || 15360) / TWIPS;
    const s = Math.min(window.innerWidth / w, window.innerHeight / h);
    this.scale = s > 0 ? s : 1;
    this.root.style.transform = `scale(${this.scale})`;
    this.root.style.left = Math.max(0, (window.innerWidth - w * this.scale) / 2) + 'px';
  }

  drawings(list) {
    this.drawLayer.replaceChildren();
    for (const d of list) {
      const el = document.createElement('div');
      el.className = 'drawing';
      const x = Math.min(d.x1, d.x2), y = Math.min(d.y1, d.y2);
      const w = Math.abs(d.x2 - d.x1), h = Math.abs(d.y2 - d.y1);
      Object.assign(el.style, { position: 'absolute', left: px(x), top: px(y),
        width: px(Math.max(w, TWIPS)), height: px(Math.max(h, TWIPS)) });
      if (d.box) el.style.background = cssColor(d.color);
      else el.style.background = cssColor(d.color);
      this.drawLayer.append(el);
    }
  }

  // The inner elements of a control, made once.
  build(entry) {
    const { el, type, name, index } = entry;
    switch (type) {
      case 'Image': {
        entry.img = document.createElement('img');
        entry.img.alt = '';
        entry.img.draggable = false;
        el.append(entry.img);
        if (name === 'Knopf') this.bindKnob(entry);
        break;
      }
      case 'PictureBox':
      case 'UserControl':
        break;
      case 'Label':
      case 'VWSIndex':
      case 'VWSVarIn': {
        entry.span = document.createElement('span');
        el.append(entry.span);
        if (type === 'VWSIndex') entry.span.dir = 'auto';
        else entry.span.dir = 'ltr';  // numbers keep their order
        if (type === 'VWSVarIn') {
          el.setAttribute('role', 'button');
          el.addEventListener('pointerdown', (ev) => {
            ev.preventDefault();
            if (!entry.props.enabled || entry.props.visible === false) return;
            this.on.click(index);
          });
        }
        break;
      }
      case 'VWSKey': {
        entry.img = document.createElement('img');
        entry.img.alt = '';
        entry.img.draggable = false;
        el.append(entry.img);
        el.setAttribute('role', 'button');
        el.addEventListener('click', () => {
          if (entry.props.enabled === false) return;
          this.on.zoneKey(index);
        });
        break;
      }
      case 'Header': this.buildHeader(entry); break;
      case 'Fußzeile': this.buildFooter(entry); break;
      case 'Eingabemaske': this.buildKeypad(entry); break;
      case 'IniEingabe': this.buildLimits(entry); break;
      default: break;
    }
  }

  update(id, props) {
    const entry = this.controls.get(id);
    Object.assign(entry.props, props);
    const { el, type } = entry;
    const p = entry.props;
    if ('left' in props) el.style.left = px(p.left);
    if ('top' in props) el.style.top = px(p.top);
    if ('width' in props) el.style.width = px(p.width);
    if ('height' in props) el.style.height = px(p.height);
    if ('visible' in props) el.classList.toggle('hidden', p.visible === false);
    if ('enabled' in props) el.classList.toggle('off', p.enabled === false);
    if ('fontSize' in props) el.style.fontSize = fontPx(p.fontSize);
    if ('fontBold' in props) el.style.fontWeight = p.fontBold ? 'bold' : 'normal';
    if ('fontName' in props) el.style.fontFamily = `"${String(p.fontName).replace(/["\\]/g, '')}", "DejaVu Sans Condensed", "DejaVu Sans", sans-serif`;
    if ('alignment' in props && entry.span) {
      // 0 left, 1 right, 2 centre; 3 to 5 are the same mirrored for right-to-left reading.
      const a = Number(p.alignment) || 0;
      entry.span.style.textAlign = ['left', 'right', 'center', 'right', 'left', 'center'][a] || 'left';
      if (type === 'VWSIndex') entry.span.dir = a >= 3 ? 'rtl' : 'auto';
    }
    if ('picture' in props) {
      if (entry.img) {
        if (p.picture) { entry.img.src = pictureUrl(p.picture); entry.img.hidden = false; }
        else { entry.img.removeAttribute('src'); entry.img.hidden = true; }
      } else if (type === 'PictureBox') {
        el.style.backgroundImage = p.picture ? `url("${pictureUrl(p.picture)}")` : '';
        el.style.backgroundSize = '100% 100%';
      }
    }
    switch (type) {
      case 'Label':
        if ('caption' in props) { entry.span.textContent = p.caption ?? ''; fitText(entry); }
        break;
      case 'VWSIndex':
        if ('text' in props) { entry.span.textContent = p.text ?? ''; fitText(entry); }
        if ('color' in props && entry.name === 'Zustand') el.style.background = cssColor(p.color);
        if ('textColor' in props) el.style.color = cssColor(p.textColor);
        break;
      case 'VWSVarIn':
        if ('value' in props) entry.span.textContent = numberText(p.value);
        if ('textColor' in props) el.style.color = cssColor(p.textColor);
        if ('lowerLimit' in props || 'upperLimit' in props)
          el.title = `${(p.lowerLimit ?? '').trim()} … ${(p.upperLimit ?? '').trim()}`;
        break;
      case 'Shape':
        if ('fillColor' in props) el.style.background = cssColor(p.fillColor);
        if ('borderColor' in props) el.style.borderColor = cssColor(p.borderColor);
        break;
      case 'Fußzeile':
        if (props.keys) this.updateFooter(entry);
        break;
      case 'Eingabemaske':
        if (props.mask || 'visible' in props) this.updateKeypad(entry);
        break;
      case 'IniEingabe':
        if (props.limits || 'visible' in props) this.updateLimits(entry);
        break;
      case 'Header':
        this.updateHeader(entry);
        break;
      default: break;
    }
  }

  // --- knob drag ---------------------------------------------------------------------------
  bindKnob(entry) {
    const el = entry.el;
    // X in twips relative to the knob's left edge as shown now.
    const twipsX = (ev) => (ev.clientX - el.getBoundingClientRect().left) / this.scale * TWIPS;
    let pending = null, frame = 0;
    const sendMove = () => {
      frame = 0;
      if (pending !== null) { this.on.knob('move', entry.index, pending); pending = null; }
    };
    el.addEventListener('pointerdown', (ev) => {
      if (entry.props.enabled === false) return;
      ev.preventDefault();
      el.setPointerCapture(ev.pointerId);
      this.knobDrag = ev.pointerId;
      this.on.knob('down', entry.index, twipsX(ev));
    });
    el.addEventListener('pointermove', (ev) => {
      if (this.knobDrag !== ev.pointerId) return;
      pending = twipsX(ev);
      if (!frame) frame = requestAnimationFrame(sendMove);
    });
    const end = (ev) => {
      if (this.knobDrag !== ev.pointerId) return;
      if (frame) { cancelAnimationFrame(frame); sendMove(); }
      this.knobDrag = null;
      this.on.knob('up', entry.index, twipsX(ev));
    };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  }

  // --- header ------------------------------------------------------------------------------
  buildHeader(entry) {
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    entry.designation = mk('span', 'designation');
    entry.user = mk('span', 'user');
    entry.clock = mk('span', 'clock');
    entry.spacer = mk('span', 'spacer');
    entry.lang = mk('select', 'lang');
    entry.lang.addEventListener('change', () => this.on.language(entry.lang.value));
    entry.errors = mk('button', 'errcount none');
    entry.errors.type = 'button';
    entry.errors.addEventListener('click', () => this.on.toggleErrors());
    entry.audit = mk('button', 'auditbtn');
    entry.audit.type = 'button';
    entry.audit.addEventListener('click', () => this.on.toggleAudit());
    entry.login = mk('button', 'loginbtn');
    entry.login.type = 'button';
    entry.login.addEventListener('click', () => this.on.loginButton());
    entry.el.append(entry.designation, entry.user, entry.spacer, entry.clock, entry.lang, entry.errors,
      entry.audit, entry.login);
    this.header = entry;
    this.updateHeader(entry);
  }

  updateHeader(entry = this.header) {
    if (!entry || !entry.designation) return;
    const s = this.session, t = this.on.text;
    entry.designation.textContent = s.designation || '';
    entry.user.textContent = s.user ? `${s.user} (${s.level})` : t('nobody');
    entry.login.textContent = s.user ? t('logout') : t('login');
    entry.audit.textContent = t('audit');
    entry.audit.hidden = !s.service;
    entry.lang.replaceChildren();
    for (const l of s.languages || []) {
      const o = document.createElement('option');
      o.value = l.code;
      o.textContent = l.name || l.code;
      entry.lang.append(o);
    }
    entry.lang.value = s.lang || '';
  }

  setErrorCount(n) {
    if (!this.header?.errors) return;
    this.header.errors.textContent = `⚠ ${n}`;
    this.header.errors.classList.toggle('none', n === 0);
  }

  tick(now) {
    if (this.header?.clock)
      this.header.clock.textContent = now.toLocaleTimeString('de-DE', { hour12: false });
  }

  // --- footer ------------------------------------------------------------------------------
  buildFooter(entry) {
    entry.buttons = [];
    for (let k = 1; k <= 11; k++) {
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.key = k;
      const img = document.createElement('img');
      img.alt = '';
      img.draggable = false;
      const cap = document.createElement('span');
      cap.className = 'cap';
      cap.dir = 'auto';
      b.append(img, cap);
      b.addEventListener('click', () => { if (!b.disabled) this.on.footer(k); });
      entry.el.append(b);
      entry.buttons.push({ b, img, cap });
    }
  }

  updateFooter(entry) {
    const keys = entry.props.keys || [];
    keys.forEach((key, i) => {
      const { b, img, cap } = entry.buttons[i];
      b.disabled = !key.aktiv;
      b.style.background = cssColor(key.farbe);
      if (key.grafik) { img.src = pictureUrl(key.grafik); img.hidden = false; }
      else { img.removeAttribute('src'); img.hidden = true; }
      cap.textContent = key.caption || '';
    });
  }

  // --- input mask: the keypad --------------------------------------------------------------
  buildKeypad(entry) {
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    entry.target = mk('div', 'target');
    entry.display = mk('div', 'display');
    entry.display.dir = 'ltr';
    entry.reason = mk('div', 'reason');
    const keys = mk('div', 'keys');
    const layout = ['7', '8', '9', 'back', '4', '5', '6', 'clear', '1', '2', '3', '+/-', '0', '.', 'enter', 'close'];
    const labels = { back: '⌫', clear: 'C', enter: '↵', close: '✕', '+/-': '±' };
    for (const k of layout) {
      const b = mk('button', k === 'enter' ? 'enter' : k === 'close' ? 'close' : '');
      b.type = 'button';
      b.dataset.key = k;
      b.textContent = labels[k] || k;
      b.addEventListener('click', () => this.on.keypad(k));
      keys.append(b);
    }
    entry.el.append(entry.target, entry.display, entry.reason, keys);
  }

  updateKeypad(entry) {
    const m = entry.props.mask || {};
    entry.display.textContent = m.eingabe ?? '';
    entry.reason.textContent = m.meldung ?? '';
    const target = m.objekt && this.controls.get(m.objekt);
    const value = target ? numberText(target.props.value) : '';
    entry.target.textContent = target ? `${value}  [${(target.props.lowerLimit ?? '').trim()} … ${(target.props.upperLimit ?? '').trim()}]` : '';
  }

  // --- limit entry ----------------------------------------------------------------------------
  buildLimits(entry) {
    const t = this.on.text;
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    const field = (labelKey, input) => {
      const l = mk('label');
      const s = mk('span');
      s.textContent = t(labelKey);
      l.append(s, input);
      return l;
    };
    entry.min = mk('input'); entry.min.inputMode = 'decimal'; entry.min.name = 'min';
    entry.max = mk('input'); entry.max.inputMode = 'decimal'; entry.max.name = 'max';
    entry.level = mk('select'); entry.level.name = 'level';
    for (let i = 0; i <= 5; i++) { const o = mk('option'); o.value = String(i); o.textContent = String(i); entry.level.append(o); }
    entry.bounds = mk('div', 'bounds');
    entry.reason = mk('div', 'reason');
    const buttons = mk('div', 'buttons');
    entry.ok = mk('button'); entry.ok.type = 'button'; entry.ok.className = 'ok'; entry.ok.textContent = 'OK';
    entry.cancel = mk('button'); entry.cancel.type = 'button'; entry.cancel.className = 'cancel'; entry.cancel.textContent = t('cancel');
    buttons.append(entry.ok, entry.cancel);
    entry.ok.addEventListener('click', () => {
      const min = Number(entry.min.value.replace(',', '.')), max = Number(entry.max.value.replace(',', '.'));
      this.on.limits(min, max, Number(entry.level.value));
    });
    entry.cancel.addEventListener('click', () => {
      const l = entry.props.limits || {};
      this.on.limits(l.minWert, l.maxWert, l.stufe);
    });
    entry.el.append(field('lowerLimit', entry.min), field('upperLimit', entry.max), field('level', entry.level),
      entry.bounds, entry.reason, buttons);
    entry.wasOpen = false;
  }

  updateLimits(entry) {
    const l = entry.props.limits || {};
    const open = !!l.offen && entry.props.visible !== false;
    if (open && !entry.wasOpen) {
      entry.min.value = numberText(l.minWert);
      entry.max.value = numberText(l.maxWert);
      entry.level.value = String(l.stufe ?? 0);
    }
    entry.wasOpen = open;
    entry.bounds.textContent = `${numberText(l.absMin)} … ${numberText(l.absMax)}`;
    entry.reason.textContent = l.meldung ?? '';
  }
}
