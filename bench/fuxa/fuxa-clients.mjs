// A share of the FUXA clients, in a worker thread of the side-by-side run: each client does what
// FUXA's own web client does when a view opens (GET /api/project, a socket.io connection of its
// own, a subscription to the tags the start view binds with their last values, the values and
// the alarms asked for) and reads every message. The worker that holds client 1 holds the writer
// and the observers too, so that an accept and its sightings share one clock.
import { parentPort, workerData } from 'node:worker_threads';
import { createRequire } from 'node:module';
import { nowMs } from './modbus-device.mjs';

const { io } = createRequire(workerData.clientFrom)('socket.io-client');
const { base, observers, writeEvery, deviceId, pvTag, spTag, websocket } = workerData;

const clients = [];
let win = null;         // the measuring window, while it lasts
let writing = false;
let accept = null;      // { value, at, seen: Set }
let fresh = [];         // first-screen times of clients connected since the last status

const role = (n) => (n === 1 ? 'writer' : n <= 1 + observers ? 'observer' : 'watcher');

// The tags the start view shows, as the client collects them from its gauges.
function boundTags(project) {
  const views = project?.hmi?.views || [];
  const start = views.find((v) => v.id === project?.hmi?.layout?.start) || views[0];
  const ids = new Set();
  for (const item of Object.values(start?.items || {})) if (item?.property?.variableId) ids.add(item.property.variableId);
  return [...ids];
}

function onValues(c, msg) {
  const t = nowMs();
  if (!msg || msg.id !== deviceId || !Array.isArray(msg.values)) return;
  for (const v of msg.values) c.values.set(v.id, v.value);
  if (!c.open) {
    // The screen is there once every tag it shows has a value.
    if (c.tags.every((id) => c.values.get(id) !== undefined && c.values.get(id) !== null)) {
      c.open = true;
      c.lastMessage = t;
      if (!c.everOpen) {
        c.everOpen = true;
        fresh.push(t - c.started);
        status.everOpen++;
      }
    }
    return;
  }
  if (!win) return;
  if (c.role === 'observer' && accept && !accept.seen.has(c.number) && c.values.get(spTag) === accept.value) {
    accept.seen.add(c.number);
    win.accepts.push(t - accept.at);
  }
  if (c.number % 10 === 0) {  // a tenth of the clients time the actual value they are shown
    const pv = c.values.get(pvTag);
    if (pv !== c.shownPv) {
      if (c.shownPv !== undefined) win.shown.push([Math.round(pv * 10), t]);
      c.shownPv = pv;
    }
  }
}

const status = { everOpen: 0, drops: 0, reasons: {} };
const because = (why) => (status.reasons[why] = (status.reasons[why] || 0) + 1);

// As the browser: a page that did not load is loaded again a second later, and a socket that
// failed or dropped is reconnected by socket.io itself (its defaults, as FUXA's client keeps them).
async function connect(number) {
  const c = { number, role: role(number), open: false, everOpen: false, closed: false, values: new Map(),
    started: nowMs(), lastMessage: 0 };
  clients.push(c);
  while (!c.closed) {
    try {
      const r = await fetch(`${base}/api/project`, { signal: AbortSignal.timeout(30000) });
      if (!r.ok) throw new Error(`project ${r.status}`);
      c.tags = boundTags(await r.json());
      break;
    } catch (e) {
      because(`project: ${e.message}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
  if (c.closed) return;
  const s = io(base, { path: '/socket.io', query: {}, forceNew: true, ...(websocket ? { transports: ['websocket'] } : {}) });
  c.socket = s;
  s.io.on('open', () => s.io.engine.on('packet', (p) => {
    c.lastMessage = nowMs();
    if (win && c.role !== 'writer' && c.open) {  // as tavrel-load, what the clients with a screen receive
      win.bytes += 1 + (typeof p.data === 'string' ? Buffer.byteLength(p.data) : p.data?.length || 0);
      if (p.type === 'message') win.messages++;
    }
  }));
  // In the order of FUXA's client: the view subscribes its tags with their last values and the
  // values and alarms are asked for as the page starts (socket.io sends them once connected);
  // every connect, the first and each reconnect, subscribes the tags again, without the values.
  s.emit('device-tags-subscribe', { tagsId: c.tags, sendLastValue: true });
  s.emit('device-values', { cmd: 'get' });
  s.emit('alarms-status', 'get');
  s.on('connect', () => s.emit('device-tags-subscribe', { tagsId: c.tags, sendLastValue: false }));
  s.on('device-values', (msg) => onValues(c, msg));
  for (const ev of ['device-status', 'alarms-status', 'heartbeat']) s.on(ev, () => {});
  s.on('connect_error', (e) => because(`connect: ${e.message}`));
  s.on('disconnect', (why) => {
    if (c.closed) return;
    because(`${c.open ? 'dropped' : 'closed before the first screen'}: ${why}`);
    if (c.open) status.drops++;
    c.open = false;
  });
  if (c.role === 'writer') writerLoop(c);
}

// The writer: once every writeEvery seconds a new set-point for zone 1, as the client's input
// field sends it. Its own view shows the value at once; the observers wait for the device.
function writerLoop(c) {
  let k = 0;
  let next = nowMs();
  const tick = () => {
    if (c.closed) return;
    next += writeEvery * 1000;
    setTimeout(tick, Math.max(0, next - nowMs()));
    if (!writing || !c.open) return;
    if (accept && win && accept.seen.size < observers) win.lost++;
    // A value none of the last eight accepts had: a late sighting cannot pass for a new one.
    const value = 181 + (k++ % 9);
    accept = { value, at: nowMs(), seen: new Set() };
    c.socket.emit('device-values', { cmd: 'set', var: { id: spTag, source: deviceId, value }, fnc: null });
  };
  setTimeout(tick, 0);
}

let stallTimer = null;

parentPort.on('message', async (m) => {
  if (m.t === 'open') {
    for (const n of m.numbers) connect(n);
  } else if (m.t === 'status') {
    parentPort.postMessage({ t: 'status', ...status, screens: fresh, open: clients.filter((c) => c.open).length });
    fresh = [];
  } else if (m.t === 'writing') {
    writing = m.on;
    if (!writing) accept = null;
  } else if (m.t === 'window') {
    if (m.on) {
      win = { bytes: 0, messages: 0, accepts: [], shown: [], lost: 0, maxStalled: 0 };
      stallTimer = setInterval(() => {
        const t = nowMs();
        let stalled = 0;
        for (const c of clients) if (c.open && t - c.lastMessage > 1500) stalled++;
        win.maxStalled = Math.max(win.maxStalled, stalled);
      }, 250);
    } else {
      clearInterval(stallTimer);
      const w = win;
      win = null;
      parentPort.postMessage({ t: 'window', ...w, watchers: clients.filter((c) => c.open && c.role !== 'writer').length });
    }
  } else if (m.t === 'close') {
    for (const c of clients) {
      c.closed = true;
      c.socket?.close();
    }
    parentPort.postMessage({ t: 'closed' });
  }
});
