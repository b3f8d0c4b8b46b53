// The stations' words for the host's reason codes (web/reasons.js) held to the host's own table
// (host/io/Reason.cpp): every code has German and Arabic words, the English is the host's, the
// words use only parameters the host sends, and a code without words shows the host's English.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { REASONS, reasonText } from '../../web/reasons.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const source = readFileSync(path.join(root, 'host', 'io', 'Reason.cpp'), 'utf8');
const HOST = Object.fromEntries([...source.matchAll(/^\s*\{"([a-z-]+)", "((?:[^"\\]|\\.)*)"\},$/gm)].map((m) => [m[1], m[2]]));
const params = (t) => [...t.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]);
// Names the stations derive from the host's parameters (an exception's or a refusal's number).
const DERIVED = { exceptionName: 'exception', rcName: 'rc', fieldName: 'field' };

test('every code of the host has words in German, English and Arabic', () => {
  assert.ok(Object.keys(HOST).length >= 25, `the host's table read (${Object.keys(HOST).length} codes)`);
  for (const [code, english] of Object.entries(HOST)) {
    assert.equal(REASONS.en[code], english, `en ${code}: the host's English`);
    for (const lang of ['de', 'ar']) {
      const t = REASONS[lang][code];
      assert.equal(typeof t, 'string', `${lang} has words for ${code}`);
      for (const p of params(t)) {
        assert.ok(params(english).includes(DERIVED[p] ?? p), `${lang} ${code}: {${p}} is a parameter the host sends`);
      }
      const args = Object.fromEntries(params(english).map((p) => [p, p === 'exception' ? '02' : p === 'rc' ? '5' : 'X']));
      const text = reasonText(lang, { code, ...args }, english);
      assert.doesNotMatch(text, /[{}[\]]/, `${lang} ${code}: ${text}`);
      assert.notEqual(text, reasonText('en', { code, ...args }), `${lang} ${code} is not English`);
    }
  }
  for (const lang of ['de', 'en', 'ar']) {
    for (const code of Object.keys(REASONS[lang]).filter((k) => typeof REASONS[lang][k] === 'string')) {
      assert.ok(code in HOST, `${lang} ${code} is a code the host has`);
    }
  }
});

test('parameters fill in, optional parts go with missing ones, and unknown codes show the host\'s English', () => {
  const cases = [
    ['de', { code: 'exception', exception: '02', name: 'Illegal data address' }, 'Ausnahmeantwort 02: unzulässige Datenadresse'],
    ['ar', { code: 'busy', exception: '06' }, 'المنظم مشغول (استثناء 06: الجهاز مشغول)'],
    // An exception number the station has no name for keeps the host's name for it.
    ['de', { code: 'exception', exception: '12', name: 'Unknown exception' }, 'Ausnahmeantwort 12: Unknown exception'],
    ['de', { code: 'tls', where: 'b:8883' }, 'TLS mit dem Broker b:8883 fehlgeschlagen'],
    ['de', { code: 'tls', where: 'b:8883', detail: 'certificate verify failed' },
      'TLS mit dem Broker b:8883 fehlgeschlagen: certificate verify failed'],
    ['de', { code: 'broker-refused', rc: '2', detail: 'Connection Refused: identifier rejected.' },
      'der Broker hat die Verbindung abgewiesen (Code 2: Client-ID abgelehnt)'],
    // A value goes in as it is, also when it looks like a template.
    ['de', { code: 'no-device', where: '/dev/tty{x}[1]' }, '/dev/tty{x}[1] gibt es nicht'],
    ['de', { code: 'a-code-of-later', where: 'x' }, 'the host says it in English'],
    ['ar', undefined, 'the host says it in English'],
    ['xx', { code: 'lost' }, 'connection lost'],
  ];
  for (const [lang, why, want] of cases) assert.equal(reasonText(lang, why, 'the host says it in English'), want);
});
