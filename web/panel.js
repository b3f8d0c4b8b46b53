// Renders the panel's controls from the host's snapshot and deltas. Every control sits at its
// own position (twips / 15 = CSS px at the design scale), children inside their container.
// Texts always go in as text, never as markup.

import { reasonText } from './reasons.js';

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

// Text floors in screen pixels, whatever the panel's scale (--inv is one over it): labels and
// captions 12 px at least, values 13 px; the captions beside a value are set a little smaller
// than the design's font, so that the value always stands out from its label.
const VALUES = new Set(['IstWert', 'SollWert', 'Y']);
const BESIDE_VALUES = new Set(['BeschreibungIst', 'BeschreibungSoll']);
const LABEL_FLOOR = 12, VALUE_FLOOR = 13;
function fontFloor(name, size) {
  if (VALUES.has(name)) return `max(${size}, calc(${VALUE_FLOOR}px * var(--inv, 1)))`;
  if (BESIDE_VALUES.has(name)) return `max(calc(${size} * 0.85), calc(${LABEL_FLOOR}px * var(--inv, 1)))`;
  return `max(${size}, calc(${LABEL_FLOOR}px * var(--inv, 1)))`;
}

// A text wider than its control (other fonts than the original's) is set a little smaller
// rather than cut off, but never below its floor.
function fitText(entry, scale = 1) {
  const span = entry.span;
  span.style.fontSize = '';
  if (!span.isConnected || entry.el.classList.contains('hidden')) return;
  // The span spans its control's content box: what it needs beyond that would be cut off.
  const room = span.clientWidth, need = span.scrollWidth;
  if (!(room > 0 && need > room)) return;
  const size = parseFloat(getComputedStyle(span).fontSize) || 16;
  const floor = (VALUES.has(entry.name) ? VALUE_FLOOR : LABEL_FLOOR) / (scale || 1);
  span.style.fontSize = `${Math.max(0.55, floor / size, (room / need) * 0.97) * 100}%`;
}

// Zone frames are laid out anew here (design twips inside a zone of 9300 x 3600), so that no
// label runs into its value in any language: labels in their own room beside or above their
// values, the service view's six values and the controller output in columns.
const ZONE_W = 9300, ZONE_H = 3600;
const COL = (i) => 135 + i * 1505, COL_W = 1400;
function zoneBox(name, index) {
  const s = ((index - 1) % 6) + 1;
  switch (name) {
    case 'BeschreibungIst': return [135, 1275, 1000, 525];
    case 'IstWert': return [1135, 1275, 1500, 525];
    case 'BeschreibungSoll': return s === 1 ? [135, 2010, 1300, 525] : [COL(s - 2), 2580, COL_W, 330];
    case 'SollWert': return s === 1 ? [1435, 2010, 1200, 525] : [COL(s - 2), 2910, COL_W, 540];
    // The output's caption reaches to the zone's edge: the longest caption of the row.
    case 'BeschreibungY': return [COL(5) - 100, 2580, ZONE_W - COL(5) + 100 - 60, 330];
    case 'Y': return [COL(5), 2910, COL_W, 540];
    case 'Zustand': return [135, 2910, 3600, 540];
    case 'Fehler': return [3885, 2910, 3600, 540];
    default: return null;
  }
}
const FINE_DISTANCE_PX = 48, FINE_GAIN = 0.25;  // the knob's fine drag, screen pixels off the scale
const SCALE_PARTS = new Set(['Bild', 'Balken', 'Knopf', 'Blau', 'Rot']);
// Phones: narrower than this, the panel is one column of zones (design twips).
const PHONE_MAX = 600, PHONE_W = ZONE_W + 270, PHONE_TOP = 810, PHONE_ROW = ZONE_H + 135;
const PHONE_OWN = new Set(['Header', 'Fußzeile', 'Eingabemaske', 'IniEingabe']);

// The scale's numbers as text over its picture, so that they keep the text floor at every size:
// value v sits at 67.5 + 24 v twips of the picture's 6330 (the knob's centre for v), the
// numbers' foot just above the ticks.
const SCALE_PICTURE_W = 6330;
function scaleNumbers() {
  const layer = document.createElement('div');
  layer.className = 'scale-numbers';
  layer.dir = 'ltr';
  layer.setAttribute('aria-hidden', 'true');
  for (let v = 0; v <= 250; v += 50) {
    const n = document.createElement('span');
    n.textContent = String(v);
    n.style.left = `${((67.5 + 24 * v) / SCALE_PICTURE_W) * 100}%`;
    layer.append(n);
  }
  return layer;
}

// Units beside values; the actual value with one decimal.
function unitOf(name, index) {
  if (name === 'IstWert') return '°C';
  if (name === 'Y') return '%';
  if (name === 'SollWert') return ((index - 1) % 6) + 1 <= 3 ? '°C' : '';
  return '';
}

// Whole numbers as the host's conversions round them: halves to the even neighbour.
function roundHalfEven(x) {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

function numberText(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'number') return Number.isInteger(v) ? String(v) : String(Math.round(v * 1000) / 1000);
  return String(v);
}

// Soft hyphens between the syllables of a long word, by the plain rule of German and English
// hyphenation: before a consonant between vowels, between two consonants between vowels.
function syllables(text) {
  return text.replace(/[A-Za-zÄÖÜäöüß]{8,}/g, (w) => {
    const vowel = (c) => /[aeiouyäöüAEIOUYÄÖÜ]/.test(c);
    let out = w[0];
    for (let i = 1; i < w.length; i++) {
      const fits = i >= 2 && w.length - i >= 2;
      if (fits && !vowel(w[i]) && vowel(w[i + 1]) && (vowel(w[i - 1]) || (!vowel(w[i - 1]) && vowel(w[i - 2])))) out += '\u00ad';
      out += w[i];
    }
    return out;
  });
}

// Tab and Shift+Tab stay inside an open editor: from its last control to its first and back.
function trapTab(box, back) {
  const stops = [...box.querySelectorAll('button, input, select')].filter((e) => !e.disabled && e.offsetParent !== null);
  if (!stops.length) return;
  const i = stops.indexOf(document.activeElement);
  const next = i < 0 ? (back ? stops.length - 1 : 0) : (i + (back ? -1 : 1) + stops.length) % stops.length;
  stops[next].focus();
}

export class PanelView {
  constructor(root, handlers) {
    this.root = root;
    this.on = handlers;  // {click(i), zoneKey(i), knob(e, i, x), footer(k), keypad(k), limits(min, max, level), limitsCancel(), text(key)}
    this.controls = new Map();  // id -> {el, type, name, index, props}
    this.session = {};
    this.scale = 1;
    this.knobDrag = null;
  }

  // Replaces everything with a full snapshot.
  load(snapshot) {
    this.root.replaceChildren();
    this.phone = undefined;
    for (const bar of [this.phoneTop, this.phoneBottom, this.phoneSheet]) bar?.replaceChildren();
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
    const top = [];
    for (const c of snapshot.controls) {
      const entry = this.controls.get(c.id);
      const parent = c.container && this.controls.get(c.container);
      entry.parent = parent || null;
      if (parent) (parent.children ||= []).push(entry);
      if (parent) parent.el.append(entry.el);
      else top.push(entry);
    }
    // Reading order for Tab: header, page title, zones 1 to 6, the rest, footer last.
    const rank = (e) => (e.type === 'Header' ? 0 : e.name === 'Überschrift' ? 1 : e.name === 'Heizung' ? 2
      : e.type === 'Fußzeile' ? 9 : 5);
    top.sort((a, b) => rank(a) - rank(b) || (Number(a.index) || 0) - (Number(b.index) || 0));
    for (const e of top) this.root.append(e.el);
    for (const c of snapshot.controls) this.update(c.id, c.props);
    for (const e of this.controls.values()) this.place(e);
    this.readingOrder();
    for (let z = 1; z <= 6; z++) this.zoneData(z);
    this.refit();
    this.drawings(this.surface.drawings || []);
    this.fit();
    this.setOvertaken();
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
    // A page switch gives the zones new titles: until their own values come, they show none.
    let titles = false;
    for (let z = 1; z <= 6; z++) {
      const title = changes[`Beschreibung(${z})`], ist = changes[`IstWert(${z})`];
      if (title && 'text' in title) { titles = true; this.zoneData(z, !(ist && 'caption' in ist)); }
      else if (ist && 'caption' in ist) this.zoneData(z, false);
    }
    // The first refresh after a page switch brings every zone's values that changed: a zone it
    // does not name kept its value, which is therefore its own.
    if (!titles && Object.keys(changes).some((id) => /^(IstWert|Y|Zustand)\(/.test(id))) {
      for (let z = 1; z <= 6; z++) if (this.controls.get(`Heizung(${z})`)?.staleUntil) this.zoneData(z, false);
    }
  }

  fit() {
    const phone = window.innerWidth < PHONE_MAX;
    if (phone !== this.phone) {
      this.phone = phone;
      document.body.classList.toggle('phone', phone);
      this.movePhoneParts();
      for (const e of this.controls.values()) this.place(e);
      this.drawLayer.hidden = phone;
      this.refit();
    }
    if (phone) {
      // One zone per row, the width of the screen; header and footer are bars of their own.
      this.scale = window.innerWidth / (PHONE_W / TWIPS);
      this.root.style.width = px(PHONE_W);
      this.root.style.height = px(PHONE_TOP + 6 * PHONE_ROW);
      this.root.style.transform = `scale(${this.scale})`;
      this.setInverse();
      this.root.style.left = '0px';
      const stage = this.root.parentElement;
      stage.style.top = `${this.phoneTop.offsetHeight}px`;
      stage.style.bottom = `${this.phoneBottom.offsetHeight}px`;
      return;
    }
    const stage = this.root.parentElement;
    stage.style.top = stage.style.bottom = '';
    this.root.style.width = px(this.surface?.width || 19200);
    this.root.style.height = px(this.surface?.height || 15360);
    const w = (this.surface?.width || 19200) / TWIPS, h = (this.surface?.height || 15360) / TWIPS;
    const s = Math.min(window.innerWidth / w, window.innerHeight / h);
    this.scale = s > 0 ? s : 1;
    this.root.style.transform = `scale(${this.scale})`;
    this.setInverse();
    this.root.style.left = Math.max(0, (window.innerWidth - w * this.scale) / 2) + 'px';
  }

  // The panel's floors (fonts, touch targets) are in screen pixels: the style sheet reckons
  // them with one over the scale. Texts are fitted again when it changes.
  setInverse() {
    const inv = String(Math.ceil((1 / this.scale) * 1000) / 1000);
    if (this.root.style.getPropertyValue('--inv') === inv) return;
    this.root.style.setProperty('--inv', inv);
    this.refit();
  }

  // Tab walks a zone as it is read: top to bottom, then in the language's direction. The
  // zone's parts are put in that order (which also keeps the scale picture under its markers).
  readingOrder() {
    const rtl = !!this.session?.rtl;
    for (const zone of this.controls.values()) {
      if (zone.name !== 'Heizung' || !zone.children) continue;
      const at = (c) => [parseFloat(c.el.style.top) || 0, parseFloat(c.el.style.left) || 0];
      const sorted = [...zone.children].sort((a, b) => {
        const [ta, la] = at(a), [tb, lb] = at(b);
        return Math.abs(ta - tb) > 8 ? ta - tb : rtl ? lb - la : la - lb;
      });
      for (const c of sorted) zone.el.append(c.el);
    }
  }

  // Texts fitted again to their controls once the layout (or a phone's fonts) changed them.
  refit() {
    for (const e of this.controls.values()) {
      if (e.span && (e.type === 'Label' || e.type === 'VWSIndex')) fitText(e, this.scale);
      if (e.type === 'Fußzeile') this.fitCaptions(e);
    }
  }

  // On a phone the header, the footer and the editors leave the scaled panel for bars and a
  // sheet at screen size; elsewhere they are back in their places.
  movePhoneParts() {
    if (!this.phoneTop) {
      const bar = (id) => { const d = document.createElement('div'); d.id = id; document.body.append(d); return d; };
      this.phoneTop = bar('phone-top');
      this.phoneBottom = bar('phone-bottom');
      this.phoneSheet = bar('phone-sheet');
    }
    for (const e of this.controls.values()) {
      const home = e.parent ? e.parent.el : this.root;
      let target = null;
      if (e.type === 'Header') target = this.phoneTop;
      else if (e.type === 'Fußzeile') target = this.phoneBottom;
      else if (e.type === 'Eingabemaske' || e.type === 'IniEingabe') target = this.phoneSheet;
      else continue;
      if (this.phone) target.append(e.el);
      else if (e.el.parentElement !== home) home.insertBefore(e.el, e.type === 'Header' ? home.firstChild : null);
    }
  }

  // Position and size of a control: the host's, or the zone layout's, mirrored for a right-to-
  // left language. The scale with its bar, knob and arrows moves as one piece and keeps its
  // direction, as numbers do.
  place(entry) {
    const p = entry.props;
    let [l, t, w, h] = [Number(p.left) || 0, Number(p.top) || 0, Number(p.width) || 0, Number(p.height) || 0];
    const parent = entry.parent;
    if (this.phone && !parent) {
      if (PHONE_OWN.has(entry.type)) {
        entry.el.style.left = entry.el.style.top = entry.el.style.width = entry.el.style.height = '';
        return;
      }
      const zone = entry.name === 'Heizung' ? Number(entry.index) || 0 : 0;
      if (zone) [l, t, w, h] = [135, PHONE_TOP + (zone - 1) * PHONE_ROW, ZONE_W, ZONE_H];
      else if (entry.name === 'Überschrift') [l, t, w, h] = [0, 0, PHONE_W, 675];
    }
    const pw = parent ? Number(parent.props.width) || 0 : this.phone ? PHONE_W : Number(this.surface?.width) || 19200;
    if (parent && parent.name === 'Heizung') {
      const box = zoneBox(entry.name, Number(entry.index) || 0);
      if (box) {
        entry.el.classList.toggle('collabel', box[3] === 330);
        const fx = pw / ZONE_W, fy = (Number(parent.props.height) || ZONE_H) / ZONE_H;
        [l, t, w, h] = [box[0] * fx, box[1] * fy, box[2] * fx, box[3] * fy];
      }
    }
    if (this.session?.rtl) {
      if (SCALE_PARTS.has(entry.name) && parent) {
        const bild = parent.children?.find((c) => c.name === 'Bild');
        const gl = Number(bild?.props.left) || 0, gw = Number(bild?.props.width) || 0;
        l += pw - gw - 2 * gl;
      } else {
        l = pw - l - w;
      }
    }
    const el = entry.el;
    el.style.left = px(l);
    el.style.top = px(t);
    el.style.width = px(w);
    el.style.height = px(h);
  }

  drawings(list) {
    this.drawLayer.replaceChildren();
    for (const d of list) {
      const el = document.createElement('div');
      el.className = 'drawing';
      let x = Math.min(d.x1, d.x2);
      const y = Math.min(d.y1, d.y2);
      const w = Math.abs(d.x2 - d.x1), h = Math.abs(d.y2 - d.y1);
      if (this.session?.rtl) x = (Number(this.surface.width) || 19200) - x - Math.max(w, TWIPS);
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
        if (name === 'Bild') el.append(scaleNumbers());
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
          el.tabIndex = 0;
          el.addEventListener('pointerdown', (ev) => {
            ev.preventDefault();
            if (entry.props.visible === false) return;
            if (!entry.props.enabled) {
              if (!this.session.user && !this.editorOpen()) this.on.notice?.(this.on.text('loginFirst'));
              return;
            }
            this.on.click(index);
          });
          el.addEventListener('keydown', (ev) => {
            if ((ev.key !== 'Enter' && ev.key !== ' ') || this.editorOpen()) return;
            ev.preventDefault();
            ev.stopPropagation();
            if (entry.props.enabled && entry.props.visible !== false) this.on.click(index);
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
        el.tabIndex = 0;
        el.addEventListener('click', () => {
          if (entry.props.enabled === false) return;
          this.on.zoneKey(index);
        });
        el.addEventListener('keydown', (ev) => {
          // With an editor open, Enter belongs to it, even where the focus stayed on this key.
          if ((ev.key !== 'Enter' && ev.key !== ' ') || this.editorOpen()) return;
          ev.preventDefault();
          if (entry.props.enabled !== false) this.on.zoneKey(index);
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
    if ('left' in props || 'top' in props || 'width' in props || 'height' in props) {
      this.place(entry);
      if (('width' in props || 'height' in props) && entry.children) for (const c of entry.children) this.place(c);
      if (entry.name === 'Bild' && entry.parent) for (const c of entry.parent.children) if (SCALE_PARTS.has(c.name)) this.place(c);
      // The host's answer during a drag keeps the pointer's guess; after it, the host's place.
      if ('left' in props && entry.guess !== undefined && entry.guess !== null)
        this.showKnobAt(entry, this.knobDrag === null ? null : entry.guess);
    }
    if ('visible' in props) el.classList.toggle('hidden', p.visible === false);
    if ('enabled' in props) {
      el.classList.toggle('off', p.enabled === false);
      // A locked set-point is no stop for Tab.
      if (type === 'VWSVarIn') {
        el.tabIndex = p.enabled === false ? -1 : 0;
        el.classList.toggle('ask-login', p.enabled === false && !this.session?.user);
      }
    }
    if ('fontSize' in props) el.style.fontSize = fontFloor(entry.name, fontPx(p.fontSize));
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
        if ('caption' in props) {
          entry.span.textContent = this.captionText(entry);
          fitText(entry, this.scale);
          if (entry.name === 'IstWert') this.zoneData(entry.index);
        }
        break;
      case 'VWSIndex':
        if ('text' in props) { entry.span.textContent = p.text ?? ''; fitText(entry, this.scale); }
        if (entry.name === 'Zustand' && ('color' in props || 'textRef' in props)) {
          el.style.background = this.stateColor(p);
          this.zoneData(entry.index);
        }
        if (entry.name === 'Fehler' && ('textRef' in props || 'visible' in props)) this.zoneData(entry.index);
        if ('textColor' in props) el.style.color = cssColor(p.textColor);
        break;
      case 'VWSVarIn':
        if ('value' in props) {
          entry.span.textContent = numberText(p.value);
          const unit = unitOf(entry.name, Number(entry.index) || 0);
          if (unit) { const u = document.createElement('small'); u.className = 'unit'; u.textContent = ` ${unit}`; entry.span.append(u); }
        }
        if ('textColor' in props) el.style.color = this.paint(p.textColor, 'text');
        if ('lowerLimit' in props || 'upperLimit' in props)
          el.title = `${(p.lowerLimit ?? '').trim()} … ${(p.upperLimit ?? '').trim()}`;
        break;
      case 'Shape':
        if ('fillColor' in props) el.style.background = this.paint(p.fillColor, 'bar');
        if ('borderColor' in props) el.style.borderColor = this.paint(p.borderColor, 'bar');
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

  // The text of a label: actual values with one decimal and their unit, the output with %.
  captionText(entry) {
    const c = entry.props.caption ?? '';
    if (entry.name === 'BeschreibungY') return this.on.text('output');
    const unit = unitOf(entry.name, 0);
    if (!unit || c === '' || !/^-?\d+(\.\d+)?$/.test(String(c).trim())) return String(c);
    const n = Number(c);
    return `${entry.name === 'IstWert' ? n.toFixed(1) : numberText(n)} ${unit}`;
  }

  // Off, on and fault each in a colour of their own (the panel gives off and fault both red).
  // The high-performance scheme keeps colour for what is abnormal: on is grey, a fault red.
  stateColor(p) {
    const ref = String(p.textRef || '');
    const hp = this.highPerformance();
    if (/\.11$/.test(ref)) return hp ? '#a9acb0' : '#8c9bab';
    if (/\.12$/.test(ref)) return hp ? '#d11' : '#e0301e';
    if (/\.10$/.test(ref)) return hp ? '#d4d6d9' : '#2fbf3a';
    return cssColor(p.color);
  }

  highPerformance() { return this.session?.colours === 'high-performance'; }

  // A colour of the panel as the installation's scheme shows it. The panel's own colours are
  // the default; the muted scheme turns the bar of a zone in its band grey, below it a quiet
  // blue, above it (and a knob's unwritten move) amber, and a changed set-point dark blue.
  paint(c, role) {
    if (!this.highPerformance()) return cssColor(c);
    const muted = role === 'bar' ? { 0x00FF00: '#6f747a', 0xC00000: '#7f93ad', 0x0000FF: '#d08a00' }
      : role === 'text' ? { 0x008000: '#1d3c78' } : {};
    return muted[c] ?? cssColor(c);
  }

  // A zone shows "no data" until it has live values of its own: after a new panel, a page
  // switch, or while its sensor is broken.
  zoneData(z, stale) {
    const zone = this.controls.get(`Heizung(${z})`);
    if (!zone) return;
    const ist = this.controls.get(`IstWert(${z})`), state = this.controls.get(`Zustand(${z})`);
    const fault = this.controls.get(`Fehler(${z})`);
    if (stale) zone.staleUntil = performance.now() + 1500;
    else if (stale === false) zone.staleUntil = 0;
    const live = !!state?.props.textRef && String(ist?.props.caption ?? '') !== '000';
    const brokenSensor = fault?.props.visible !== false && /\.20$/.test(String(fault?.props.textRef || '')) &&
      /\.12$/.test(String(state?.props.textRef || ''));
    const waiting = zone.staleUntil && performance.now() < zone.staleUntil;
    zone.el.classList.toggle('nodata', !live || !!waiting);
    zone.el.classList.toggle('nosensor', live && !waiting && brokenSensor);
    if (state) state.el.dataset.nodata = this.on.text('noData');
    if (waiting && !zone.staleTimer) {
      zone.staleTimer = setTimeout(() => { zone.staleTimer = 0; this.zoneData(z); }, 1600);
    }
  }

  // --- knob drag ---------------------------------------------------------------------------
  editorOpen() {
    return [...this.controls.values()].some((c) => (c.type === 'Eingabemaske' && c.props.mask?.offen) ||
      (c.type === 'IniEingabe' && c.props.limits?.offen));
  }

  // The knob follows the pointer in the frame of the pointer event: a transform (no layout)
  // puts it where the host will, as far as the client can tell from the knob's scale and
  // the set-point's limits. The host's answer stays authoritative: its left and value
  // replace the guess as they come, and when the drag ends only the host's position stays.
  bindKnob(entry) {
    const el = entry.el;
    el.tabIndex = 0;
    el.setAttribute('role', 'slider');
    // Arrow keys move the knob one step of the scale, as a drag of one unit would.
    el.addEventListener('keydown', (ev) => {
      const step = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[ev.key];
      if (!step || entry.props.enabled === false || this.editorOpen()) return;
      ev.preventDefault();
      const zone = entry.parent, f = (Number(zone?.props.width) || ZONE_W) / ZONE_W;
      const sp = this.controls.get(`SollWert(${(Number(entry.index) - 1) * 6 + 1})`);
      const v = Math.round(Number(sp?.props.value) || 0) + step;
      const dx = f * 2460 + v * f * 24 - (Number(entry.props.left) || 0);
      const x0 = 1000;
      this.on.knob('down', entry.index, x0);
      this.on.knob('move', entry.index, x0 + dx);
      this.on.knob('up', entry.index, x0 + dx);
    });
    let drag = null, pending = null, frame = 0, settle = 0;
    // Pointer X in twips from the knob's container's origin, which is fixed for the drag. A
    // finger moved well above or below the scale drags finely: a quarter of its way counts,
    // so that a single degree is easy to reach with a finger.
    const followed = (ev) => {
      const fine = Math.abs(ev.clientY - drag.midY) > FINE_DISTANCE_PX;
      drag.x += (ev.clientX - drag.lastX) * (fine ? FINE_GAIN : 1);
      drag.lastX = ev.clientX;
      return drag.x;
    };
    const pointerTwips = (ev) => ((ev.type === 'pointermove' ? followed(ev) : drag.x) - drag.originPx) / this.scale * TWIPS;
    // X as the host takes it: relative to the knob's left as the host placed it.
    const hostX = (ev) => Math.round(pointerTwips(ev) - (Number(entry.props.left) || 0));
    const sendMove = () => {
      frame = 0;
      if (pending !== null) { this.on.knob('move', entry.index, pending); pending = null; }
    };
    el.addEventListener('pointerdown', (ev) => {
      if (entry.props.enabled === false) return;
      ev.preventDefault();
      el.setPointerCapture(ev.pointerId);
      clearTimeout(settle);
      this.showKnobAt(entry, null);
      const left = Number(entry.props.left) || 0;
      const box = el.getBoundingClientRect();
      drag = { id: ev.pointerId, originPx: box.left - left * this.scale / TWIPS, startX: 0, x: ev.clientX, lastX: ev.clientX,
        midY: box.top + box.height / 2 };
      drag.startX = hostX(ev);
      this.knobDrag = ev.pointerId;
      this.on.knob('down', entry.index, drag.startX);
    });
    el.addEventListener('pointermove', (ev) => {
      if (!drag || drag.id !== ev.pointerId) return;
      pending = hostX(ev);
      this.showKnobAt(entry, this.knobGuess(entry, (Number(entry.props.left) || 0) + pending - drag.startX));
      if (!frame) frame = requestAnimationFrame(sendMove);
    });
    const end = (ev) => {
      if (!drag || drag.id !== ev.pointerId) return;
      if (frame) { cancelAnimationFrame(frame); sendMove(); }
      this.on.knob('up', entry.index, hostX(ev));
      drag = null;
      this.knobDrag = null;
      // The answer to the last move may still be on its way; then only the host's position.
      settle = setTimeout(() => this.showKnobAt(entry, null), 300);
    };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
  }

  // Where the host will put the knob for a left edge L (twips), reckoned as the host does,
  // in single precision: the scale runs from 2460 (value 0) by 24 twips per unit to 8460
  // (250), times the panel's scale factor (its width over 19200); the value is a whole
  // number within the set-point's limits, and the knob stands on whole pixels.
  knobGuess(entry, L) {
    const sp = this.controls.get(`SollWert(${(entry.index - 1) * 6 + 1})`)?.props || {};
    const f32 = Math.fround;
    const f = f32((Number(this.surface?.width) || 19200) / 19200);
    const links = f32(f * 2460), rechts = f32(f * 8460);
    L = Math.min(Math.max(f32(L), links), rechts);
    let v = roundHalfEven(f32(f32(L - links) * f32(250 / f32(f * 6000))));
    const lo = parseFloat(sp.lowerLimit), hi = parseFloat(sp.upperLimit);
    if (Number.isFinite(lo) && v < lo) v = roundHalfEven(lo);
    else if (Number.isFinite(hi) && v > hi) v = roundHalfEven(hi);
    const k = Math.floor(f32(f * 2460 + (v * (f * 6000)) / 250) / TWIPS) * TWIPS;
    return Math.min(Math.max(k, roundHalfEven(f * 2460)), f * 8460);
  }

  // Shows the knob at a left edge (twips) by a transform over the host's left; null: the
  // host's left alone. The guess is kept when the host's answer comes during the drag.
  showKnobAt(entry, left) {
    entry.guess = left;
    const dx = left === null ? 0 : left - (Number(entry.props.left) || 0);
    entry.el.style.transform = dx ? `translateX(${px(dx)})` : '';
  }

  // --- header ------------------------------------------------------------------------------
  buildHeader(entry) {
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    entry.designation = mk('span', 'designation');
    entry.user = mk('span', 'user');
    entry.clock = mk('span', 'clock');
    entry.ioflag = mk('span', 'ioflag');
    entry.ioflag.hidden = true;
    entry.ioflag.dir = 'auto';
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
    entry.el.append(entry.designation, entry.user, entry.ioflag, entry.spacer, entry.clock, entry.lang, entry.errors,
      entry.audit, entry.login);
    this.header = entry;
    this.updateHeader(entry);
    this.tick(new Date());  // a new header shows the time at once, not at the next second
  }

  updateHeader(entry = this.header) {
    if (!entry || !entry.designation) return;
    const s = this.session, t = this.on.text;
    entry.designation.textContent = s.designation || '';
    entry.user.textContent = s.user ? `${s.user} (${s.level})` : t('nobody');
    entry.user.title = entry.user.textContent;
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
    this.setMachines();
  }

  // The machines' process connections: a flag while one is down or sends bad data.
  setMachines(items = this.machines || []) {
    this.machines = items;
    const flag = this.header?.ioflag;
    if (!flag) return;
    const t = this.on.text;
    const down = items.filter((m) => !m.connected).map((m) => m.designation);
    const invalid = items.filter((m) => m.connected && m.invalidZones?.length)
      .map((m) => `${m.designation} (${m.invalidZones.join(', ')})`);
    const parts = [];
    if (down.length) parts.push(`${t('noConnection')}: ${down.join(', ')}`);
    if (invalid.length) parts.push(`${t('invalidData')}: ${invalid.join(', ')}`);
    // The machines in large letters, what is wrong with them small above: it fits a crowded header.
    flag.replaceChildren();
    const line = (words, names) => {
      const l = document.createElement('span');
      l.className = 'flagline';
      const w = document.createElement('small'); w.textContent = `⚡ ${words}: `;
      const n = document.createElement('b'); n.textContent = names;
      l.append(w, n);
      return l;
    };
    if (down.length) flag.append(line(t('noConnection'), down.join(', ')));
    if (invalid.length) flag.append(line(t('invalidData'), invalid.join(', ')));
    flag.hidden = parts.length === 0;
    // Each lost machine's reason, then the words in full: the header may show only the symbol.
    const reasons = items.filter((m) => !m.connected && (m.why?.code || m.reason))
      .map((m) => `${m.designation}: ${reasonText(this.session?.lang, m.why, m.reason)}`);
    flag.title = [...reasons, ...parts].join('\n');
    flag.setAttribute('aria-label', parts.join('; '));
  }

  // A change not yet accepted or discarded, as the host tells it with the session.
  changePending() {
    return !!this.session?.changePending;
  }

  // Set-points someone else changed while this operator edits them: the set-point is marked,
  // its zone says who and the new value, and an open keypad's "Bisher" shows that value.
  setOvertaken(items = this.overtaken || []) {
    this.overtaken = items;
    const t = this.on.text;
    for (const e of this.controls.values()) {
      if (e.type === 'VWSVarIn') e.el.classList.remove('overtaken');
      if (e.name === 'Heizung' && e.others) { e.others.remove(); e.others = null; }
    }
    const byZone = new Map();
    for (const it of items) {
      const d = this.describeSetPoint(`SollWert(${it.slot})`);
      if (!d) continue;
      d.target.el.classList.add('overtaken');
      const who = it.by === 'machine' ? t('byMachine') : String(it.by ?? '');
      const unit = d.unit ? ` ${d.unit}` : '';
      const line = `${d.caption}: ${numberText(it.value)}${unit} – ${t('changedBy')} ${who}`;
      (byZone.get(d.zone) || byZone.set(d.zone, []).get(d.zone)).push(line);
    }
    for (const [z, lines] of byZone) {
      const zone = this.controls.get(`Heizung(${z})`);
      if (!zone) continue;
      zone.others = document.createElement('div');
      zone.others.className = 'others';
      zone.others.setAttribute('role', 'status');
      zone.others.dir = 'auto';
      zone.others.textContent = `⚠ ${lines.join(' · ')}`;
      zone.el.append(zone.others);
    }
    const mask = [...this.controls.values()].find((c) => c.type === 'Eingabemaske');
    if (mask?.open) this.updateKeypad(mask);
  }

  // The component's error reports: a symbol and a name of their own, apart from the alarms.
  setErrorCount(n) {
    if (!this.header?.errors) return;
    const b = this.header.errors, t = this.on.text;
    b.replaceChildren();
    const sym = document.createElement('span'); sym.className = 'sym'; sym.textContent = '≣';
    const name = document.createElement('span'); name.className = 'name'; name.textContent = t('reports');
    const count = document.createElement('b'); count.className = 'n'; count.textContent = String(n);
    b.append(sym, name, count);
    b.title = `${t('errors')}: ${n}`;
    b.setAttribute('aria-label', b.title);
    b.classList.toggle('none', n === 0);
  }

  tick(now) {
    if (!this.header?.clock) return;
    // Arabic with the same digits as the rest of its screen.
    const locale = { de: 'de-DE', en: 'en-GB', ar: 'ar-EG-u-nu-latn' }[this.session.lang] || this.session.lang || 'de-DE';
    let date, time;
    try {
      date = now.toLocaleDateString(locale, { dateStyle: 'medium' });
      time = now.toLocaleTimeString(locale, { hour12: false });
    } catch {
      date = now.toLocaleDateString('de-DE');
      time = now.toLocaleTimeString('de-DE');
    }
    // Date above time: the header keeps room for the alarm banner.
    this.header.clock.textContent = `${date}\n${time}`;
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
      // A greyed key says why when touched (a disabled button still gets its pointer events).
      b.addEventListener('pointerup', () => { if (b.disabled && b.title) this.on.notice?.(b.title); });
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
      const why = b.disabled ? this.footerWhy(i + 1, key) : '';
      if (why) b.title = why; else b.removeAttribute('title');
    });
    // Übernehmen with nothing to accept stays usable but does not look armed.
    entry.buttons[9]?.b.classList.toggle('nothing', !this.changePending());
    this.fitCaptions(entry);
  }

  // Why a key is greyed, where the station can tell: a key the installation did not set up for
  // this machine has no picture or the empty one; with a change pending or an editor open the
  // footer is locked.
  footerWhy(k, key) {
    const t = this.on.text;
    if ([1, 2, 3, 7, 8, 10].includes(k) && (!key.grafik || /(^|\\)empty_/i.test(key.grafik))) return key.caption ? t('keyNotHere') : '';
    if (this.changePending() || this.editorOpen()) return t('keyLocked');
    if (k === 4) return t('keyService');
    return '';
  }

  // A caption wider than its key is set smaller rather than cut.
  // Never below 12 screen pixels: a caption that still needs more room wraps onto a second line,
  // a single long word at a syllable.
  fitCaptions(entry) {
    for (const { cap } of entry.buttons || []) {
      cap.style.fontSize = '';
      cap.textContent = cap.textContent.replaceAll('\u00ad', '');
      cap.style.whiteSpace = 'nowrap';
      const room = cap.parentElement.clientWidth - 6, need = cap.scrollWidth;
      if (room > 0 && need > room) {
        const style = getComputedStyle(cap);
        const floor = LABEL_FLOOR * (parseFloat(style.getPropertyValue('--inv')) || 1);
        const size = Math.max(0.6, floor / (parseFloat(style.fontSize) || 16), (room / need) * 0.97);
        cap.style.fontSize = `${size * 100}%`;
        if (need * size > room) cap.textContent = syllables(cap.textContent);
      }
      cap.style.whiteSpace = '';
    }
  }

  // --- input mask: the keypad --------------------------------------------------------------
  buildKeypad(entry) {
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    entry.title = mk('div', 'title');
    entry.title.dir = 'auto';
    entry.target = mk('div', 'target');
    entry.target.dir = 'auto';
    entry.display = mk('div', 'display');
    entry.display.dir = 'ltr';
    entry.reason = mk('div', 'reason');
    entry.reason.dir = 'auto';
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
    entry.el.append(entry.title, entry.target, entry.display, entry.reason, keys);
    entry.editing = null;
    // A physical keyboard types on the keypad while it is open.
    document.addEventListener('keydown', (ev) => {
      if (!entry.open || ev.altKey || ev.ctrlKey || ev.metaKey) return;
      if (document.querySelector('dialog[open]')) return;
      const key = ev.key;
      if (key === 'Tab') { ev.preventDefault(); trapTab(entry.el, ev.shiftKey); return; }
      let k = null;
      if (/^[0-9]$/.test(key)) k = key;
      else if (key === '.' || key === ',') k = '.';
      else if (key === '-' || key === '+' || key === '±') k = '+/-';
      else if (key === 'Backspace') k = 'back';
      else if (key === 'Delete') k = 'clear';
      else if (key === 'Enter') k = 'enter';
      else if (key === 'Escape') k = 'close';
      if (!k) return;
      ev.preventDefault();
      this.on.keypad(k);
    });
  }

  // What a set-point is, for the editors: zone title, caption, unit and limits.
  describeSetPoint(id) {
    const target = this.controls.get(id);
    if (!target) return null;
    const slot = Number(target.index) || 0;
    const zone = Math.floor((slot - 1) / 6) + 1, s = ((slot - 1) % 6) + 1;
    const textOf = (cid) => { const c = this.controls.get(cid); return c ? String(c.props.text ?? c.props.caption ?? '') : ''; };
    return {
      target, slot, zone, s,
      zoneTitle: textOf(`Beschreibung(${zone})`),
      caption: textOf(`BeschreibungSoll(${slot})`),
      unit: s <= 3 ? '°C' : '',
      lower: (target.props.lowerLimit ?? '').trim(),
      upper: (target.props.upperLimit ?? '').trim(),
    };
  }

  updateKeypad(entry) {
    const m = entry.props.mask || {};
    const open = !!m.offen && entry.props.visible !== false;
    const t = this.on.text;
    const typed = m.eingabe ?? '';
    entry.display.textContent = typed;
    // A long entry stays readable: the display's font gives way to the length.
    entry.display.style.fontSize = typed.length > 8 ? `${Math.max(18, Math.floor(44 * 8 / typed.length))}px` : '';
    entry.reason.textContent = m.meldung ?? '';
    const d = m.objekt ? this.describeSetPoint(m.objekt) : null;
    if (open && !entry.open) entry.startValue = d ? numberText(d.target.props.value) : '';
    entry.open = open;
    // "Bisher" follows the machine when someone else changes the set-point under the keypad.
    const other = d && (this.overtaken || []).find((it) => it.slot === d.slot);
    if (open && other) entry.startValue = numberText(other.value);
    if (d) {
      const unit = d.unit ? ` ${d.unit}` : '';
      entry.title.textContent = [d.zoneTitle, d.caption].filter(Boolean).join(' – ');
      entry.target.replaceChildren();
      const line = (label, value) => {
        const row = document.createElement('div');
        const l = document.createElement('span'); l.textContent = `${t(label)}: `;
        const v = document.createElement('bdi'); v.dir = 'ltr'; v.textContent = value;
        row.append(l, v);
        entry.target.append(row);
      };
      line('range', `${d.lower} … ${d.upper}${unit}`);
      line('from', `${entry.startValue ?? ''}${unit}`);
    } else {
      entry.title.textContent = '';
      entry.target.replaceChildren();
    }
    // The set-point being edited stands out on the panel.
    const editing = open && d ? d.target.el : null;
    if (entry.editing !== editing) {
      const was = entry.editing;
      was?.classList.remove('editing');
      editing?.classList.add('editing');
      entry.editing = editing;
      // The focus goes into the open keypad and back to its set-point when it closes.
      if (editing) requestAnimationFrame(() => entry.el.querySelector('button[data-key="enter"]')?.focus({ preventScroll: true }));
      else if (was && entry.el.contains(document.activeElement)) was.focus({ preventScroll: true });
    }
  }

  // --- limit entry ----------------------------------------------------------------------------
  buildLimits(entry) {
    const t = this.on.text;
    const mk = (tag, cls) => { const e = document.createElement(tag); if (cls) e.className = cls; return e; };
    const field = (labelKey, input) => {
      const l = mk('label');
      const s = mk('span');
      s.dataset.word = labelKey;
      s.textContent = t(labelKey);
      l.append(s, input);
      return l;
    };
    entry.title = mk('h3', 'title');
    entry.title.dir = 'auto';
    entry.min = mk('input'); entry.min.inputMode = 'decimal'; entry.min.name = 'min';
    entry.max = mk('input'); entry.max.inputMode = 'decimal'; entry.max.name = 'max';
    entry.level = mk('select'); entry.level.name = 'level';
    for (let i = 0; i <= 5; i++) { const o = mk('option'); o.value = String(i); o.textContent = String(i); entry.level.append(o); }
    entry.bounds = mk('div', 'bounds');
    entry.reason = mk('div', 'reason');
    entry.reason.dir = 'auto';
    const buttons = mk('div', 'buttons');
    entry.ok = mk('button'); entry.ok.type = 'button'; entry.ok.className = 'ok'; entry.ok.textContent = 'OK';
    entry.cancel = mk('button'); entry.cancel.type = 'button'; entry.cancel.className = 'cancel';
    entry.cancel.dataset.word = 'cancel'; entry.cancel.textContent = t('cancel');
    buttons.append(entry.ok, entry.cancel);
    const typed = () => ({ min: Number(entry.min.value.replace(',', '.')), max: Number(entry.max.value.replace(',', '.')),
      level: Number(entry.level.value) });
    entry.ok.addEventListener('click', () => {
      const v = typed();
      this.on.limits(v.min, v.max, v.level);
    });
    entry.cancel.addEventListener('click', () => this.on.limitsCancel(entry.props.limits || {}));
    // The reason of a refusal goes once what is typed now is valid.
    const recheck = () => {
      const l = entry.props.limits || {}, v = typed();
      const ok = entry.min.value.trim() !== '' && entry.max.value.trim() !== '' && Number.isFinite(v.min) &&
        Number.isFinite(v.max) && v.min >= l.absMin && v.max <= l.absMax && v.min <= v.max;
      entry.reason.hidden = ok;
    };
    for (const i of [entry.min, entry.max, entry.level]) i.addEventListener('input', recheck);
    entry.el.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); entry.ok.click(); }
      else if (ev.key === 'Escape') { ev.preventDefault(); entry.cancel.click(); }
      else if (ev.key === 'Tab') { ev.preventDefault(); trapTab(entry.el, ev.shiftKey); }
    });
    entry.el.append(entry.title, field('lowerLimit', entry.min), field('upperLimit', entry.max), field('level', entry.level),
      entry.bounds, entry.reason, buttons);
    entry.wasOpen = false;
  }

  updateLimits(entry) {
    const l = entry.props.limits || {};
    const t = this.on.text;
    const open = !!l.offen && entry.props.visible !== false;
    const d = l.objekt ? this.describeSetPoint(l.objekt) : null;
    const unit = d?.unit ? ` ${d.unit}` : '';
    if (open && !entry.wasOpen) {
      entry.min.value = numberText(l.minWert);
      entry.max.value = numberText(l.maxWert);
      entry.level.value = String(l.stufe ?? 0);
    }
    for (const w of entry.el.querySelectorAll('[data-word]')) {
      const limit = w.dataset.word === 'lowerLimit' || w.dataset.word === 'upperLimit';
      w.textContent = limit && unit ? `${t(w.dataset.word)} (${unit.trim()})` : t(w.dataset.word);
    }
    entry.title.textContent = d ? `${t('limitsOf')}: ${[d.zoneTitle, d.caption].filter(Boolean).join(' – ')}` : t('limitsOf');
    entry.bounds.replaceChildren();
    const label = document.createElement('span'); label.textContent = `${t('absolute')} `;
    const range = document.createElement('bdi'); range.dir = 'ltr';
    range.textContent = `${numberText(l.absMin)} … ${numberText(l.absMax)}${unit}`;
    entry.bounds.append(label, range);
    entry.reason.textContent = l.meldung ?? '';
    entry.reason.hidden = false;
    if (open && !entry.wasOpen) {
      // Its buttons in view from the start, and the first field ready for typing.
      requestAnimationFrame(() => { entry.el.scrollIntoView({ block: 'nearest' }); entry.min.focus(); entry.min.select(); });
    }
    entry.wasOpen = open;
  }
}
