// The browser client: one WebSocket to the host, a full snapshot on every (re)connect, deltas
// after each message; input is sent only while connected and never queued for later.
import { PanelView } from './panel.js';
import { Screens } from './screens/index.js';
import { reasonText } from './reasons.js';

const HEARTBEAT_TIMEOUT_MS = 1500;  // the host sends a heartbeat to a tab quiet for about a second
const RECONNECT_MS = 1000;
const FULL_RETRY_MS = 5000;  // a host that has no room for another station is asked less often

// The client's own words (the panel's texts come from the host in the session's language).
const WORDS = {
  de: {
    keyNotHere: 'Für diese Maschine nicht eingerichtet.', keyLocked: 'Gesperrt, solange eine Änderung offen ist: erst übernehmen oder verwerfen.', keyService: 'Nur für Service (Zugriffsstufe 5).',
    login: 'Anmelden', logout: 'Abmelden', user: 'Benutzer', password: 'Passwort', cancel: 'Abbrechen',
    nobody: 'nicht angemeldet', spNames: 'Soll|Tol. −|Tol. +|P|I|D', why_operator: 'Bediener', why_idle: 'Inaktivität',
    why_expired: 'abgelaufen', 'why_login of another user': 'Anmeldung eines anderen Benutzers', 'why_user removed': 'Benutzer entfernt',
    'why_no connection': 'keine Verbindung', reports: 'Fehler', loginFirst: 'Bitte zuerst anmelden.', offline: 'Verbindung unterbrochen …', errors: 'Fehlermeldungen', audit: 'Protokoll',
    lowerLimit: 'Untergrenze', upperLimit: 'Obergrenze', level: 'Zugriffsstufe', wrong: 'Name oder Passwort falsch',
    failed: 'Anmeldung nicht möglich', range: 'Bereich', from: 'Bisher', limitsOf: 'Grenzen', absolute: 'absolut',
    output: 'Stellgrad', noData: 'keine Daten', close: 'Schließen', noErrors: 'Keine Fehlermeldungen',
    noAudit: 'Keine Einträge', time: 'Zeit', what: 'Was', change: 'alt → neu', zone: 'Zone', times: 'mal',
    idleSoon: 'Abmeldung wegen Inaktivität in', idleTouch: '– zum Bleiben antippen', loggedOutIdle: 'Wegen Inaktivität abgemeldet.',
    hostFull: 'Der Server bedient schon so viele Stationen, wie er kann. Neuer Versuch in wenigen Sekunden …',
    loggedOutRestart: 'Abgemeldet: der Server wurde neu gestartet.', pendingLogout: 'Eine Änderung ist noch nicht übernommen. Trotzdem abmelden? Die Änderung geht verloren.',
    ev_login: 'Anmeldung', ev_logout: 'Abmeldung', 'ev_login-failed': 'Anmeldung fehlgeschlagen', 'ev_set-points': 'Sollwerte',
    ev_discard: 'Verworfen', ev_limits: 'Grenzen', 'ev_limits-failed': 'Grenzen nicht gespeichert',
    err_5: 'Ungültiger Aufruf', err_6: 'Überlauf', err_9: 'Index außerhalb des Bereichs', err_11: 'Division durch null',
    err_13: 'Typen unverträglich', err_53: 'Datei nicht gefunden', err_94: 'Ungültige Verwendung von Null',
    err_424: 'Objekt erforderlich', 'err_-2147220991': 'Prozessvariable nicht vorhanden', 'ev_user-created': 'Benutzer angelegt', err_438: 'Objekt unterstützt diese Eigenschaft nicht', err_3024: 'Datenbank nicht gefunden',
    noConnection: 'Keine Verbindung', invalidData: 'Ungültige Daten', 'ev_set-points-failed': 'Sollwerte nicht bestätigt', 'ev_set-points-refused': 'Sollwerte abgewiesen',
    changedBy: 'geändert von', byMachine: 'der Maschine', idleDiscards: 'Die nicht übernommene Änderung wird dabei verworfen:', discarded: 'Verworfen, nicht übernommen:',
    overrode: 'überschrieben', machine: 'Maschine', restartLost: 'Der Server wurde neu gestartet. Nicht übernommen und verworfen:' },
  en: {
    keyNotHere: 'Not set up for this machine.', keyLocked: 'Locked while a change is open: accept or discard it first.', keyService: 'For service only (access level 5).',
    login: 'Log in', logout: 'Log out', user: 'User', password: 'Password', cancel: 'Cancel',
    nobody: 'not logged in', spNames: 'Set-point|Tol. −|Tol. +|P|I|D', reports: 'Errors', loginFirst: 'Please log in first.', offline: 'Connection lost …', errors: 'Error reports', audit: 'Audit trail',
    lowerLimit: 'Lower limit', upperLimit: 'Upper limit', level: 'Access level', wrong: 'Wrong name or password',
    failed: 'Login not possible', range: 'Range', from: 'Was', limitsOf: 'Limits', absolute: 'absolute',
    output: 'Output', noData: 'no data', close: 'Close', noErrors: 'No error reports',
    noAudit: 'No entries', time: 'Time', what: 'What', change: 'old → new', zone: 'Zone', times: 'times',
    idleSoon: 'Logging out for inactivity in', idleTouch: '– touch to stay', loggedOutIdle: 'Logged out for inactivity.',
    hostFull: 'The server already serves as many stations as it can. Trying again in a few seconds …',
    loggedOutRestart: 'Logged out: the server was restarted.', pendingLogout: 'A change is not accepted yet. Log out anyway? The change is lost.',
    ev_login: 'Login', ev_logout: 'Logout', 'ev_login-failed': 'Login failed', 'ev_set-points': 'Set-points',
    ev_discard: 'Discarded', ev_limits: 'Limits', 'ev_limits-failed': 'Limits not saved',
    err_5: 'Invalid call', err_6: 'Overflow', err_9: 'Subscript out of range', err_11: 'Division by zero',
    err_13: 'Type mismatch', err_53: 'File not found', err_94: 'Invalid use of Null',
    err_424: 'Object required', 'err_-2147220991': 'Process variable missing', 'ev_user-created': 'User created', err_438: 'Object does not support this property', err_3024: 'Database not found',
    noConnection: 'No connection', invalidData: 'Invalid data', 'ev_set-points-failed': 'Set-points not confirmed', 'ev_set-points-refused': 'Set-points refused',
    changedBy: 'changed by', byMachine: 'the machine', idleDiscards: 'The change not yet accepted will be discarded:', discarded: 'Discarded, not accepted:',
    overrode: 'overwrote', machine: 'Machine', restartLost: 'The server was restarted. Not accepted and discarded:' },
  ar: {
    keyNotHere: 'غير مُعدّ لهذه الآلة.', keyLocked: 'مقفل ما دام هناك تغيير مفتوح: اقبله أو تجاهله أولاً.', keyService: 'للصيانة فقط (مستوى الوصول 5).',
    login: 'تسجيل الدخول', logout: 'تسجيل الخروج', user: 'المستخدم', password: 'كلمة المرور', cancel: 'إلغاء',
    nobody: 'غير مسجل', spNames: 'القيمة المحددة|تسامح −|تسامح +|P|I|D', why_operator: 'المشغل', why_idle: 'عدم النشاط',
    why_expired: 'انتهت الصلاحية', 'why_login of another user': 'تسجيل دخول مستخدم آخر', 'why_user removed': 'تم حذف المستخدم',
    'why_no connection': 'لا يوجد اتصال', reports: 'أخطاء', loginFirst: 'يرجى تسجيل الدخول أولاً.', offline: 'انقطع الاتصال …', errors: 'رسائل الأخطاء', audit: 'سجل التدقيق',
    lowerLimit: 'الحد الأدنى', upperLimit: 'الحد الأعلى', level: 'مستوى الوصول', wrong: 'الاسم أو كلمة المرور خاطئة',
    failed: 'تعذر تسجيل الدخول', range: 'النطاق', from: 'السابق', limitsOf: 'الحدود', absolute: 'مطلق',
    output: 'خرج المنظم', noData: 'لا توجد بيانات', close: 'إغلاق', noErrors: 'لا توجد رسائل أخطاء',
    noAudit: 'لا توجد إدخالات', time: 'الوقت', what: 'الحدث', change: 'القديم ← الجديد', zone: 'المنطقة', times: 'مرات',
    idleSoon: 'تسجيل الخروج بسبب عدم النشاط خلال', idleTouch: '– المس للبقاء', loggedOutIdle: 'تم تسجيل الخروج بسبب عدم النشاط.',
    hostFull: 'يخدم الخادم بالفعل أكبر عدد ممكن من المحطات. محاولة جديدة خلال ثوانٍ …',
    loggedOutRestart: 'تم تسجيل الخروج: أعيد تشغيل الخادم.', pendingLogout: 'يوجد تغيير لم يُقبل بعد. تسجيل الخروج على أي حال؟ سيضيع التغيير.',
    ev_login: 'تسجيل الدخول', ev_logout: 'تسجيل الخروج', 'ev_login-failed': 'فشل تسجيل الدخول', 'ev_set-points': 'القيم المطلوبة',
    ev_discard: 'تم التجاهل', ev_limits: 'الحدود', 'ev_limits-failed': 'لم تحفظ الحدود',
    err_5: 'استدعاء غير صالح', err_6: 'تجاوز السعة', err_9: 'الفهرس خارج النطاق', err_11: 'القسمة على صفر',
    err_13: 'عدم تطابق النوع', err_53: 'الملف غير موجود', err_94: 'استخدام غير صالح للقيمة الفارغة',
    err_424: 'الكائن مطلوب', 'err_-2147220991': 'متغير العملية غير موجود', 'ev_user-created': 'تم إنشاء مستخدم', err_438: 'الكائن لا يدعم هذه الخاصية', err_3024: 'قاعدة البيانات غير موجودة',
    noConnection: 'لا يوجد اتصال', invalidData: 'بيانات غير صالحة', 'ev_set-points-failed': 'لم تُؤكَّد القيم المطلوبة', 'ev_set-points-refused': 'رُفضت القيم المطلوبة',
    changedBy: 'غيّرها', byMachine: 'الآلة', idleDiscards: 'سيتم تجاهل التغيير الذي لم يُقبل بعد:', discarded: 'تم التجاهل، لم يُقبل:',
    overrode: 'كتب فوق', machine: 'الآلة', restartLost: 'أعيد تشغيل الخادم. لم يُقبل وتم تجاهله:' },
};

const $ = (id) => document.getElementById(id);
let lang = 'de';
const text = (key) => (WORDS[lang] || WORDS.en)[key] ?? WORDS.en[key] ?? key;

// The connection to the host is in one state at a time; each arrow names what moves it:
//
//               snapshot             "reconnect"            closed
//   connecting ──────────▶ online ─────────────▶ leaving ──────────▶ rejoining
//     ▲  │  ▲               │  │                                     │   │
//     │  │  │               │  │ "full"              closed          │   │
//     │  │  │               │  └────────▶ refused ──────────▶ full   │   │
//     │  │  │               │                                  │     │   │
//     │  │  └───────────────┼──────────── 5 s ─────────────────┘     │   │
//     │  │    failed,       │ closed, silent 1.5 s                   │   │
//     │  └──▶ offline ◀─────┴────────────────────── failed ──────────┘   │
//     └─ 1 s ──┘                   online ◀──────── snapshot ────────────┘
//
//   connecting  asking for a session and opening the socket; the overlay stays as it was
//   online      the panel is live; input goes out
//   leaving     the host rotated the login's cookie and closes this socket next
//   rejoining   coming back at once with the new cookie; input is kept and sent after the
//               new snapshot (the overlay does not show for this)
//   refused     the host has no room for this tab and closes the socket next
//   full        waiting 5 s before asking again; the overlay says why
//   offline     waiting 1 s before trying again; the overlay shows
let connection = 'connecting';
const LIVE = new Set(['online', 'leaving', 'refused', 'rejoining']);  // the overlay is hidden
let ws = null;
let lastMessage = 0;
let reconnectTimer = 0;
const errorGroups = new Map();  // one line per kind of report: count and last time
let auditItems = [];
// The user of the last snapshot; cleared when a logout is asked for or told, so that a
// snapshot without a user after a lost connection tells a lost login from an expected one.
let lastUser = '';
let held = [];  // input typed while rejoining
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
  toggleErrors: () => toggleDrawer('errors'),
  toggleAudit: () => toggleDrawer('audit'),
  loginButton: () => (view.session.user ? askLogout() : showLogin()),
  notice: (body) => showNotice(body, 4000),
});

const screens = new Screens({ send, view, logout });

function send(msg) {
  if (connection === 'rejoining' && msg.t !== 'msgboxOk') {
    if (held.length < 100) held.push(msg);
    return true;
  }
  // Nothing typed or clicked while offline is sent later. A message box's OK goes out as
  // soon as the socket is open: a box may come before the first snapshot.
  if (!ws || ws.readyState !== WebSocket.OPEN || (!LIVE.has(connection) && msg.t !== 'msgboxOk')) return false;
  ws.send(JSON.stringify(msg));
  return true;
}

// Moves the connection to its next state (see the diagram above) and shows it: the overlay
// says 'offline', or 'hostFull' when the host has no room for this station.
function enter(next) {
  connection = next;
  if (next === 'connecting') return;
  const on = LIVE.has(next);
  const why = next === 'full' ? 'hostFull' : 'offline';
  $('offline').hidden = on;
  const told = $('offline').querySelector('span');
  told.textContent = text(on ? 'offline' : why);
  told.dir = 'auto';
  $('offline').dataset.why = on ? '' : why;
  document.body.classList.toggle('offline', !on);
}

// Waits with the next attempt: longer when the host refused for want of room.
function retryLater(full) {
  // A station the host never let in has no language of its own yet: the browser's, if known.
  if (full && !view.session?.lang) {
    const known = (navigator.languages || []).map((l) => l.slice(0, 2)).find((l) => WORDS[l]);
    if (known) lang = known;
  }
  enter(full ? 'full' : 'offline');
  reconnectTimer = setTimeout(connect, full ? FULL_RETRY_MS : RECONNECT_MS);
}

async function ensureSession() {
  const r = await fetch('/api/session', { method: 'POST', credentials: 'same-origin' });
  if (!r.ok) {
    const body = await r.json().catch(() => ({}));
    const e = new Error(`session: ${r.status}`);
    e.full = r.status === 503 && body.reason === 'full';
    throw e;
  }
  return r.json();
}

function connect() {
  clearTimeout(reconnectTimer);
  if (connection !== 'rejoining') enter('connecting');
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
      // The host closes every connection of a login whose cookie changed: come back at once,
      // with the new cookie.
      // What is typed meanwhile waits for the new snapshot.
      if (connection === 'leaving') { enter('rejoining'); reconnectTimer = setTimeout(connect, 100); return; }
      retryLater(connection === 'refused');
    };
    socket.onerror = () => {};
  }).catch((e) => retryLater(!!e?.full));
}

function handle(msg) {
  switch (msg.t) {
    case 'snapshot':
      // Counted on the page, so that a test can tell when the panel after a login is there.
      document.body.dataset.snapshots = String(Number(document.body.dataset.snapshots || 0) + 1);
      if (msg.session?.tab) { tabKey = msg.session.tab; sessionStorage.setItem(TAB_KEY, tabKey); }
      // Logged in before a lost connection and not after it, with no logout told: the server
      // lost the login (a restart).
      if (lastUser && connection === 'connecting' && !msg.session?.user) showNotice(text('loggedOutRestart'));
      lastUser = msg.session?.user || '';
      applySession(msg.session);
      view.load(msg);
      screens.loaded(msg.session);
      errorGroups.clear();
      for (const e of msg.errors || []) addError(e);
      renderErrors();
      auditItems = msg.audit || [];
      renderAudit();
      closeAllBoxes();
      for (const b of msg.boxes || []) showBox(b.id, b.text, b.answers);
      if (msg.machines) machines(msg.machines);
      if (connection !== 'leaving' && connection !== 'refused') enter('online');
      if (held.length) {
        const waiting = held;
        held = [];
        for (const m of waiting) send(m);
      }
      break;
    case 'delta':
      if (typeof msg.changePending === 'boolean') view.session.changePending = msg.changePending;
      view.apply(msg.changes);
      screens.applied();
      break;
    case 'hb':
      break;
    case 'msgbox':
      showBox(msg.id, msg.text, msg.answers);
      break;
    case 'restarted':  // the tab came back after a restart; what it was editing did not
      if (Array.isArray(msg.lost) && msg.lost.length) showNotice(`${text('restartLost')}\n${msg.lost.join('\n')}`);
      break;
    case 'overtaken':
      view.setOvertaken(Array.isArray(msg.items) ? msg.items : []);
      break;
    case 'msgboxClosed':
      closeBox(msg.id);
      break;
    case 'error':
      addError(msg.item);
      renderErrors();
      break;
    case 'audit':
      auditItems.push(msg.item);
      if (auditItems.length > 500) auditItems.shift();
      renderAudit();
      break;
    case 'machines':
      machines(msg.items || []);
      break;
    case 'loggedOut': {
      lastUser = '';
      // What went with the panel is named: the operator must not think it was accepted.
      const gone = Array.isArray(msg.discarded) && msg.discarded.length ? `\n${text('discarded')}\n${msg.discarded.join('\n')}` : '';
      if (msg.reason === 'idle') showNotice(text('loggedOutIdle') + gone);
      else if (gone) showNotice(gone.trim());
      hideIdle();
      break;
    }
    case 'idleWarning':
      showIdle(Number(msg.seconds) || 30, Array.isArray(msg.discards) ? msg.discards : []);
      break;
    case 'nosession':
      break;
    case 'full':  // the host has no room for another tab; it closes the connection next
      enter('refused');
      break;
    case 'reconnect':
      enter('leaving');
      break;
    default: screens.handle(msg); break;
  }
}

// The machines' connection states, for the header flag and for whoever listens (an alarm list):
// document.addEventListener('tavrel:machines', (e) => e.detail /* [{designation, connected, ...}] */).
function machines(items) {
  view.setMachines(items);
  document.dispatchEvent(new CustomEvent('tavrel:machines', { detail: items }));
}

function applySession(s) {
  view.session = s || {};
  lang = s?.lang || 'de';
  document.documentElement.lang = lang;
  document.documentElement.dir = s?.rtl ? 'rtl' : 'ltr';
  document.body.classList.toggle('rtl', !!s?.rtl);
  // The installation's colour scheme: the panel's own, or the muted high-performance one.
  document.body.classList.toggle('scheme-hp', s?.colours === 'high-performance');
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = text(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-label]')) el.setAttribute('aria-label', text(el.dataset.i18nLabel));
  renderErrors();
  renderAudit();
  $('offline').querySelector('span').textContent = text('offline');
}

// --- message boxes: modal, OK only, or a question with the host's answers ----------------------
function showBox(id, body, answers) {
  openBoxes.push({ id, body, answers: Array.isArray(answers) ? answers : [] });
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
  $('msgbox-text').dir = 'auto';
  d.dataset.id = top.id;
  // A question shows its answers, the last one (the host's "do it") first in reading order
  // after the safe one; OK-only boxes keep their one button.
  const buttons = d.querySelector('.buttons');
  for (const b of [...buttons.querySelectorAll('button.answer')]) b.remove();
  $('msgbox-ok').hidden = top.answers.length > 0;
  top.answers.forEach((label, answer) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `answer answer-${answer}`;
    b.dataset.answer = String(answer);
    b.textContent = label;
    b.addEventListener('click', () => send({ t: 'msgboxOk', id: top.id, answer }));
    buttons.append(b);
  });
  d.classList.toggle('question', top.answers.length > 0);
  if (!d.open) d.showModal();
  if (top.answers.length) buttons.querySelector('button.answer-0')?.focus();
}
$('msgbox-ok').addEventListener('click', () => {
  const id = Number($('msgbox').dataset.id);
  send({ t: 'msgboxOk', id });
});
$('msgbox').addEventListener('cancel', (ev) => ev.preventDefault());  // an answer is always chosen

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
  lastUser = '';
  await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }).catch(() => {});
}
// Abmelden with a change not yet accepted asks first.
function askLogout() {
  if (!view.changePending()) return logout();
  $('confirm-text').textContent = text('pendingLogout');
  $('confirm').showModal();
}
$('confirm-yes').addEventListener('click', () => { $('confirm').close(); logout(); });
$('confirm-no').addEventListener('click', () => $('confirm').close());

// --- notices and the idle countdown ---------------------------------------------------------
let noticeTimer = 0;
// after: milliseconds until a passing hint goes by itself (0: it stays until OK).
function showNotice(body, after = 0) {
  $('notice-text').textContent = body;
  $('notice').hidden = false;
  clearTimeout(noticeTimer);
  if (after) noticeTimer = setTimeout(() => { $('notice').hidden = true; }, after);
}
$('notice-close').addEventListener('click', () => { $('notice').hidden = true; });

let idleUntil = 0;
let idleDiscards = [];
function showIdle(seconds, discards = []) {
  idleUntil = performance.now() + seconds * 1000;
  idleDiscards = discards;
  const d = $('idle');
  d.hidden = false;
  if (!d.open) d.showModal();
  renderIdle();
}
function hideIdle() {
  idleUntil = 0;
  const d = $('idle');
  d.hidden = true;
  if (d.open) d.close();
}
function renderIdle() {
  if (!idleUntil) return;
  const left = Math.max(0, Math.ceil((idleUntil - performance.now()) / 1000));
  $('idle-text').textContent = text('idleSoon');
  $('idle-count').textContent = `${left} s ${text('idleTouch')}`;
  const lost = $('idle-discards');
  lost.hidden = !idleDiscards.length;
  lost.textContent = idleDiscards.length ? `${text('idleDiscards')}\n${idleDiscards.join('\n')}` : '';
}
// A touch on the countdown (or any key) keeps the operator logged in.
for (const ev of ['pointerdown', 'keydown']) {
  $('idle').addEventListener(ev, (e) => { e.preventDefault(); send({ t: 'awake' }); hideIdle(); });
  document.addEventListener(ev, () => { if (idleUntil) { send({ t: 'awake' }); hideIdle(); } }, true);
}

// --- drawers: error list and audit trail -----------------------------------------------------
function toggleDrawer(id) {
  const d = $(id), open = d.hidden;
  for (const x of ['errors', 'audit']) $(x).hidden = true;
  d.hidden = !open;
  $('drawer-scrim').hidden = !open;
  if (open) {
    // Below the header: its controls stay in reach.
    const header = document.querySelector('.ctl.Header');
    const top = header ? Math.max(0, header.getBoundingClientRect().bottom) : 0;
    d.style.top = `${top}px`;
    $('drawer-scrim').style.top = `${top}px`;
    d.querySelector('.drawer-close').focus();
  }
}
function closeDrawers() {
  for (const x of ['errors', 'audit']) $(x).hidden = true;
  $('drawer-scrim').hidden = true;
}
for (const b of document.querySelectorAll('.drawer-close')) b.addEventListener('click', closeDrawers);
$('drawer-scrim').addEventListener('pointerdown', (ev) => { ev.preventDefault(); closeDrawers(); });
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && !$('drawer-scrim').hidden && !document.querySelector('dialog[open]')) closeDrawers();
});

const localTime = (iso) => {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso || '';
  const locale = { de: 'de-DE', en: 'en-GB', ar: 'ar-EG-u-nu-latn' }[lang] || 'de-DE';
  return d.toLocaleString(locale, { dateStyle: 'short', timeStyle: 'medium', hour12: false });
};
// Paths of the server are for its log, not for the operator's screen.
const noPaths = (t) => String(t || '').replace(/(?:[A-Za-z]:)?[\\/](?:[^\s'"\\/]+[\\/])+[^\s'"]*/g, '…');
function zoneOf(e) {
  const m = /_heiz_[a-z]+_(\d+)>/.exec(`${e.description || ''} ${e.source || ''}`);
  return m ? Number(m[1]) : 0;
}

// A report in the station's words: a process connection's reason from its code (after the
// host's lead text when it has one), else the words for its number, else the host's text.
function describe(e) {
  if (e.why?.code) {
    const why = reasonText(lang, e.why, e.reason ?? (e.lead ? '' : e.description));
    // Standing alone, it begins as a sentence does (Arabic has no capitals).
    if (why) return e.lead ? `${e.lead} (${why})` : why.charAt(0).toLocaleUpperCase(lang) + why.slice(1);
  }
  return WORDS[lang]?.[`err_${e.number}`] || noPaths(e.description);
}

function addError(e) {
  const key = `${e.procedure}|${e.number}|${e.description}|${e.source}`;
  const g = errorGroups.get(key);
  if (g) { g.count++; g.last = e.time; errorGroups.delete(key); errorGroups.set(key, g); }
  else errorGroups.set(key, { item: e, count: 1, last: e.time });
  // Kinds of report, not single reports, are kept: a long run keeps every kind it saw.
  if (errorGroups.size > 1000) errorGroups.delete(errorGroups.keys().next().value);
}

function renderErrors() {
  const list = $('errors-list');
  list.replaceChildren();
  let total = 0;
  for (const g of [...errorGroups.values()].reverse()) {
    total += g.count;
    const e = g.item;
    const li = document.createElement('li');
    const head = document.createElement('div');
    head.className = 'meta';
    const t = document.createElement('time');
    t.dateTime = g.last || '';
    t.textContent = localTime(g.last);
    head.append(t);
    if (g.count > 1) {
      const c = document.createElement('span'); c.className = 'count'; c.textContent = `${g.count} ${text('times')}`;
      head.append(c);
    }
    const z = zoneOf(e);
    if (z) { const zs = document.createElement('span'); zs.className = 'zone'; zs.textContent = `${text('zone')} ${z}`; head.append(zs); }
    const body = document.createElement('div');
    body.dir = 'auto';
    body.textContent = `${describe(e)} (${e.number}) – ${e.procedure || ''}`;
    li.append(head, body);
    list.append(li);
  }
  $('errors').querySelector('.empty').hidden = errorGroups.size > 0;
  view.setErrorCount(total);
}

// A zone's six set-points as the panel names and shows them (the lower tolerance negative),
// only those that changed.
function setPointChange(before = [], after = []) {
  const names = text('spNames').split('|');
  const shown = (v, i) => (v === undefined || v === null ? '–' : String(i === 1 && typeof v === 'number' && v !== 0 ? -v : v));
  const parts = [];
  for (let i = 0; i < Math.max(before.length, after.length); i++) {
    if (before[i] === after[i]) continue;
    parts.push(`${names[i] || i + 1}: ${shown(before[i], i)} → ${shown(after[i], i)}`);
  }
  return parts.join('; ');
}

function renderAudit() {
  const body = $('audit-list');
  body.replaceChildren();
  const show = (v) => (v === undefined || v === null ? '' : typeof v === 'object' ? Object.entries(v).map(([k, x]) => `${k} ${Array.isArray(x) ? x.join(' / ') : x}`).join(', ') : String(v));
  for (const a of [...auditItems].reverse()) {
    const tr = document.createElement('tr');
    const cell = (t, cls) => { const td = document.createElement('td'); if (cls) td.className = cls; td.textContent = t; tr.append(td); return td; };
    cell(localTime(a.time), 'time');
    cell(a.user || '–');
    let what = text(`ev_${a.event}`);
    if (what === `ev_${a.event}`) what = a.event;
    if (a.machine) what += ` ${a.machine}`;
    if (a.zone) what += `, ${text('zone')} ${a.zone}`;
    if (a.setPoint) what += `, ${a.setPoint}`;
    if (a.reason) what += ` (${text(`why_${a.reason}`) === `why_${a.reason}` ? a.reason : text(`why_${a.reason}`)})`;
    // An overwrite the operator chose after being asked, naming whose value went.
    for (const o of Array.isArray(a.overrode) ? a.overrode : [])
      what += `; ${text('overrode')} ${o.by === 'machine' ? text('byMachine') : o.by} ${o.theirs}`;
    cell(what);
    const change = Array.isArray(a.old) || Array.isArray(a.new) ? setPointChange(a.old, a.new)
      : a.old !== undefined || a.new !== undefined ? `${show(a.old)} → ${show(a.new)}` : '';
    const td = cell(change, 'change');
    td.dir = 'ltr';
    body.append(tr);
  }
  $('audit').querySelector('.empty').hidden = auditItems.length > 0;
  $('audit-table').hidden = auditItems.length === 0;
}

// --- connection watchdog -----------------------------------------------------------------------
setInterval(() => {
  view.tick(new Date());
  renderIdle();
  if (LIVE.has(connection) && performance.now() - lastMessage > HEARTBEAT_TIMEOUT_MS) {
    enter('offline');
    const dead = ws;
    ws = null;
    if (dead) { dead.onclose = null; dead.onmessage = null; try { dead.close(); } catch { /* already gone */ } }
    reconnectTimer = setTimeout(connect, RECONNECT_MS);
  }
}, 250);

window.addEventListener('resize', () => view.fit());
enter('offline');
connect();
