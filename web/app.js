// The browser client: one WebSocket to the host, a full snapshot on every (re)connect, deltas
// after each message; input is sent only while connected and never queued for later.
import { PanelView } from './panel.js';

const HEARTBEAT_TIMEOUT_MS = 1500;  // the host sends a heartbeat every 500 ms
const RECONNECT_MS = 1000;

// The client's own words (the panel's texts come from the host in the session's language).
const WORDS = {
  de: { login: 'Anmelden', logout: 'Abmelden', user: 'Benutzer', password: 'Passwort', cancel: 'Abbrechen',
    nobody: 'nicht angemeldet', offline: 'Verbindung unterbrochen …', errors: 'Fehlermeldungen', audit: 'Protokoll',
    lowerLimit: 'Untergrenze', upperLimit: 'Obergrenze', level: 'Zugriffsstufe', wrong: 'Name oder Passwort falsch',
    failed: 'Anmeldung nicht möglich', range: 'Bereich', from: 'Bisher', limitsOf: 'Grenzen', absolute: 'absolut',
    output: 'Stellgrad', noData: 'keine Daten' },
  en: { login: 'Log in', logout: 'Log out', user: 'User', password: 'Password', cancel: 'Cancel',
    nobody: 'not logged in', offline: 'Connection lost …', errors: 'Error reports', audit: 'Audit trail',
    lowerLimit: 'Lower limit', upperLimit: 'Upper limit', level: 'Access level', wrong: 'Wrong name or password',
    failed: 'Login not possible', range: 'Range', from: 'Was', limitsOf: 'Limits', absolute: 'absolute',
    output: 'Output', noData: 'no data' },
  ar: { login: 'تسجيل الدخول', logout: 'تسجيل الخروج', user: 'المستخدم', password: 'كلمة المرور', cancel: 'إلغاء',
    nobody: 'غير مسجل', offline: 'انقطع الاتصال …', errors: 'رسائل الأخطاء', audit: 'سجل التدقيق',
    lowerLimit: 'الحد الأدنى', upperLimit: 'الحد الأعلى', level: 'مستوى الوصول', wrong: 'الاسم أو كلمة المرور خاطئة',
    failed: 'تعذر تسجيل الدخول', range: 'النطاق', from: 'السابق', limitsOf: 'الحدود', absolute: 'مطلق',
    output: 'خرج المنظم', noData: 'لا توجد بيانات' },
};

const $ = (id) => document.getElementById(id);
let lang = 'de';
const text = (key) => (WORDS[lang] || WORDS.en)[key] ?? WORDS.en[key] ?? key;

let ws = null;
let online = false;
let lastMessage = 0;
let reconnectTimer = 0;
let errors = [];
let auditItems = [];
const openBoxes = [];

// This tab's own panel on the host: the key comes with each snapshot and is kept for the
// tab only (a reload or reconnect finds its panel again; another tab has its own). A
// duplicated tab inherits the key, so a tab asks first whether another one holds it.
const TAB_KEY = 'tavrel-tab';
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('tavrel-tabs') : null;
let tabKey = sessionStorage.getItem(TAB_KEY) || '';
let tabChecked = !tabKey || !tabs;
if (tabs) {
  tabs.onmessage = (ev) => {
    if (ev.data?.q && ev.data.q === tabKey && tabChecked) tabs.postMessage({ taken: tabKey });
    else if (ev.data?.taken && ev.data.taken === tabKey && !tabChecked) tabKey = '';
  };
}
async function ownTabKey() {
  if (!tabChecked) {
    tabs.postMessage({ q: tabKey });
    await new Promise((r) => setTimeout(r, 150));
    tabChecked = true;
    if (!tabKey) sessionStorage.removeItem(TAB_KEY);
  }
  return tabKey;
}

const view = new PanelView($('panel'), {
  text,
  click: (i) => send({ t: 'click', i }),
  zoneKey: (i) => send({ t: 'zoneKey', i }),
  knob: (e, i, x) => send({ t: 'knob', e, i, x: Math.round(x) }),
  footer: (k) => send({ t: 'footer', k }),
  keypad: (k) => send({ t: 'keypad', k }),
  limits: (min, max, level) => send({ t: 'limits', min, max, level }),
  limitsCancel: () => send({ t: 'limitsCancel' }),
  language: (l) => send({ t: 'lang', lang: l }),
  toggleErrors: () => { $('errors').hidden = !$('errors').hidden; $('audit').hidden = true; },
  toggleAudit: () => { $('audit').hidden = !$('audit').hidden; $('errors').hidden = true; },
  loginButton: () => (view.session.user ? logout() : showLogin()),
});

function send(msg) {
  // Nothing typed or clicked while offline is sent later. A message box's OK goes out as
  // soon as the socket is open: a box may come before the first snapshot.
  if (!ws || ws.readyState !== WebSocket.OPEN || (!online && msg.t !== 'msgboxOk')) return false;
  ws.send(JSON.stringify(msg));
  return true;
}

function setOnline(on) {
  online = on;
  $('offline').hidden = on;
  document.body.classList.toggle('offline', !on);
}

async function ensureSession() {
  const r = await fetch('/api/session', { method: 'POST', credentials: 'same-origin' });
  if (!r.ok) throw new Error(`session: ${r.status}`);
  return r.json();
}

function connect() {
  clearTimeout(reconnectTimer);
  ensureSession().then(ownTabKey).then((tab) => {
    const query = tab ? `?tab=${encodeURIComponent(tab)}` : '';
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws${query}`;
    const socket = new WebSocket(url);
    ws = socket;
    socket.onmessage = (ev) => {
      if (socket !== ws) return;
      lastMessage = performance.now();
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      handle(msg);
    };
    socket.onclose = () => {
      if (socket !== ws) return;
      ws = null;
      setOnline(false);
      reconnectTimer = setTimeout(connect, RECONNECT_MS);
    };
    socket.onerror = () => {};
  }).catch(() => {
    setOnline(false);
    reconnectTimer = setTimeout(connect, RECONNECT_MS);
  });
}

function handle(msg) {
  switch (msg.t) {
    case 'snapshot':
      if (msg.session?.tab) { tabKey = msg.session.tab; sessionStorage.setItem(TAB_KEY, tabKey); }
      applySession(msg.session);
      view.load(msg);
      errors = msg.errors || [];
      renderErrors();
      auditItems = msg.audit || [];
      renderAudit();
      closeAllBoxes();
      for (const b of msg.boxes || []) showBox(b.id, b.text);
      setOnline(true);
      break;
    case 'delta':
      view.apply(msg.changes);
      break;
    case 'hb':
      break;
    case 'msgbox':
      showBox(msg.id, msg.text);
      break;
    case 'msgboxClosed':
      closeBox(msg.id);
      break;
    case 'error':
      errors.push(msg.item);
      if (errors.length > 50) errors.shift();
      renderErrors();
      break;
    case 'audit':
      auditItems.push(msg.item);
      if (auditItems.length > 200) auditItems.shift();
      renderAudit();
      break;
    case 'loggedOut':
      break;
    case 'nosession':
      break;
    default: break;
  }
}

function applySession(s) {
  view.session = s || {};
  lang = s?.lang || 'de';
  document.documentElement.lang = lang;
  document.documentElement.dir = s?.rtl ? 'rtl' : 'ltr';
  document.body.classList.toggle('rtl', !!s?.rtl);
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = text(el.dataset.i18n);
  $('offline').querySelector('span').textContent = text('offline');
}

// --- message boxes: modal, OK only ------------------------------------------------------------
function showBox(id, body) {
  openBoxes.push({ id, body });
  renderBox();
}
function closeBox(id) {
  const i = openBoxes.findIndex((b) => b.id === id);
  if (i >= 0) openBoxes.splice(i, 1);
  renderBox();
}
function closeAllBoxes() { openBoxes.length = 0; renderBox(); }
function renderBox() {
  const d = $('msgbox');
  const top = openBoxes[openBoxes.length - 1];
  if (!top) { if (d.open) d.close(); return; }
  $('msgbox-text').textContent = top.body;
  d.dataset.id = top.id;
  if (!d.open) d.showModal();
}
$('msgbox-ok').addEventListener('click', () => {
  const id = Number($('msgbox').dataset.id);
  send({ t: 'msgboxOk', id });
});
$('msgbox').addEventListener('cancel', (ev) => ev.preventDefault());  // OK only

// --- login ---------------------------------------------------------------------------------------
function showLogin() {
  $('login-error').textContent = '';
  $('login-form').reset();
  $('login').showModal();
}
$('login-cancel').addEventListener('click', () => $('login').close());
$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const form = new FormData($('login-form'));
  $('login-ok').disabled = true;
  try {
    const r = await fetch('/api/login', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: form.get('name'), password: form.get('password') }),
    });
    if (r.ok) $('login').close();
    else $('login-error').textContent = r.status === 403 ? text('wrong') : text('failed');
  } catch {
    $('login-error').textContent = text('failed');
  } finally {
    $('login-ok').disabled = false;
  }
});
async function logout() {
  await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }).catch(() => {});
}

// --- lists ---------------------------------------------------------------------------------------
function renderErrors() {
  const list = $('errors-list');
  list.replaceChildren();
  for (const e of [...errors].reverse()) {
    const li = document.createElement('li');
    if (e.time) { const t = document.createElement('time'); t.textContent = e.time; li.append(t); }
    li.append(document.createTextNode(`${e.procedure || ''}: ${e.number} ${e.description || ''} (${e.source || ''})`));
    list.append(li);
  }
  view.setErrorCount(errors.length);
}

function renderAudit() {
  const list = $('audit-list');
  list.replaceChildren();
  for (const a of [...auditItems].reverse()) {
    const li = document.createElement('li');
    const t = document.createElement('time');
    t.textContent = a.time || '';
    li.append(t);
    const { time, event, ...rest } = a;
    li.append(document.createTextNode(`${event}: ${JSON.stringify(rest)}`));
    list.append(li);
  }
}

// --- connection watchdog -----------------------------------------------------------------------
setInterval(() => {
  view.tick(new Date());
  if (online && performance.now() - lastMessage > HEARTBEAT_TIMEOUT_MS) {
    setOnline(false);
    const dead = ws;
    ws = null;
    if (dead) { dead.onclose = null; dead.onmessage = null; try { dead.close(); } catch { /* already gone */ } }
    reconnectTimer = setTimeout(connect, RECONNECT_MS);
  }
}, 250);

window.addEventListener('resize', () => view.fit());
setOnline(false);
connect();
