// The words of the host's screens in the client's languages (the panel's own texts come from
// the host); English fills in where a language has no word.
export const WORDS = {
  de: {
    alarms: 'Alarme', trends: 'Trend', machines: 'Maschine', users: 'Benutzer', sheet: 'Sollwertblatt',
    close: 'Schließen', print: 'Drucken', csv: 'CSV', ackSel: 'Alle gezeigten quittieren', ackOne: 'Quittieren',
    ackZone: 'Zone quittieren', allZones: 'Alle Zonen', allStates: 'Alle Zustände', activeOnly: 'Nur aktive',
    'unack-active': 'Aktiv, nicht quittiert', 'ack-active': 'Aktiv, quittiert',
    'unack-returned': 'Gegangen, nicht quittiert', normal: 'Erledigt',
    raised: 'Gekommen', returned: 'Gegangen', acknowledged: 'Quittiert', by: 'von', zone: 'Zone', page: 'Seite',
    state: 'Zustand', text: 'Meldung', machine: 'Maschine', noAlarms: 'Keine Alarme', activeCount: 'aktiv',
    deviationbelow: 'Regelabweichung: unter dem Toleranzband', deviationabove: 'Regelabweichung: über dem Toleranzband',
    hostaudit: 'Protokoll kann nicht geschrieben werden', hostconnection: 'Verbindung zur Maschine unterbrochen', host: 'Störung des Hosts',
    sound: 'Ton', soundOn: 'Ton an', soundOff: 'Ton aus', training: 'Übungsstörung', raise: 'Auslösen',
    clear: 'Aufheben', faultNumber: 'Störung', needLogin: 'Zum Quittieren bitte anmelden',
    range: 'Bereich', live: 'Live', back: '◀', forward: '▶', zoomIn: '+', zoomOut: '−',
    actual: 'Istwert', setPoint: 'Sollwert', band: 'Toleranzband', output: 'Stellgrad', time: 'Zeit',
    lower: 'Untere Toleranz', upper: 'Obere Toleranz', noData: 'Keine Daten im Bereich',
    switchTo: 'Wechseln zu', current: 'aktuell',
    ownPassword: 'Eigenes Passwort ändern', oldPassword: 'Altes Passwort', newPassword: 'Neues Passwort',
    repeat: 'Wiederholen', change: 'Ändern', name: 'Name', level: 'Stufe', add: 'Anlegen', remove: 'Entfernen',
    setLevel: 'Stufe setzen', reset: 'Passwort zurücksetzen', password: 'Passwort', save: 'Speichern',
    saved: 'Gespeichert. Gilt ab der nächsten Anmeldung.', mismatch: 'Die Passwörter stimmen nicht überein',
    userList: 'Benutzerverwaltung', confirmRemove: 'Benutzer entfernen?',
    setPoints: 'Sollwerte', limits: 'Grenzen', printedBy: 'Gedruckt von', printedAt: 'am',
    sp1: 'Sollwert', sp2: 'Tol. −', sp3: 'Tol. +', sp4: 'P', sp5: 'I', sp6: 'D', min: 'Min', max: 'Max',
    endAsk: 'Abmelden und beenden?', yes: 'Ja', no: 'Nein', auditList: 'Protokoll', event: 'Ereignis',
    details: 'Einzelheiten', user: 'Benutzer',
  },
  en: {
    alarms: 'Alarms', trends: 'Trend', machines: 'Machine', users: 'Users', sheet: 'Set-point sheet',
    close: 'Close', print: 'Print', csv: 'CSV', ackSel: 'Acknowledge all shown', ackOne: 'Acknowledge',
    ackZone: 'Acknowledge zone', allZones: 'All zones', allStates: 'All states', activeOnly: 'Active only',
    'unack-active': 'Active, unacknowledged', 'ack-active': 'Active, acknowledged',
    'unack-returned': 'Returned, unacknowledged', normal: 'Closed',
    raised: 'Raised', returned: 'Returned', acknowledged: 'Acknowledged', by: 'by', zone: 'Zone', page: 'Page',
    state: 'State', text: 'Message', machine: 'Machine', noAlarms: 'No alarms', activeCount: 'active',
    deviationbelow: 'Deviation: below the tolerance band', deviationabove: 'Deviation: above the tolerance band',
    hostaudit: 'The audit trail cannot be written', hostconnection: 'Connection to the machine lost', host: 'Host fault',
    sound: 'Sound', soundOn: 'Sound on', soundOff: 'Sound off', training: 'Training fault', raise: 'Raise',
    clear: 'Clear', faultNumber: 'Fault', needLogin: 'Log in to acknowledge',
    range: 'Range', live: 'Live', back: '◀', forward: '▶', zoomIn: '+', zoomOut: '−',
    actual: 'Actual', setPoint: 'Set-point', band: 'Tolerance band', output: 'Output', time: 'Time',
    lower: 'Lower tolerance', upper: 'Upper tolerance', noData: 'No data in this range',
    switchTo: 'Switch to', current: 'current',
    ownPassword: 'Change your password', oldPassword: 'Old password', newPassword: 'New password',
    repeat: 'Repeat', change: 'Change', name: 'Name', level: 'Level', add: 'Add', remove: 'Remove',
    setLevel: 'Set level', reset: 'Reset password', password: 'Password', save: 'Save',
    saved: 'Saved. Takes effect at the next login.', mismatch: 'The passwords differ',
    userList: 'User management', confirmRemove: 'Remove the user?',
    setPoints: 'Set-points', limits: 'Limits', printedBy: 'Printed by', printedAt: 'at',
    sp1: 'Set-point', sp2: 'Tol. −', sp3: 'Tol. +', sp4: 'P', sp5: 'I', sp6: 'D', min: 'Min', max: 'Max',
    endAsk: 'Log out and end?', yes: 'Yes', no: 'No', auditList: 'Audit trail', event: 'Event',
    details: 'Details', user: 'User',
  },
  ar: {
    alarms: 'الإنذارات', trends: 'الاتجاه', machines: 'الآلة', users: 'المستخدمون', sheet: 'ورقة القيم المحددة',
    close: 'إغلاق', print: 'طباعة', csv: 'CSV', ackSel: 'إقرار كل المعروض', ackOne: 'إقرار',
    ackZone: 'إقرار المنطقة', allZones: 'كل المناطق', allStates: 'كل الحالات', activeOnly: 'النشطة فقط',
    'unack-active': 'نشط، غير مُقر', 'ack-active': 'نشط، مُقر',
    'unack-returned': 'زال، غير مُقر', normal: 'منتهٍ',
    raised: 'حدث', returned: 'زال', acknowledged: 'أُقر', by: 'بواسطة', zone: 'المنطقة', page: 'الصفحة',
    state: 'الحالة', text: 'الرسالة', machine: 'الآلة', noAlarms: 'لا توجد إنذارات', activeCount: 'نشط',
    deviationbelow: 'انحراف: تحت نطاق التسامح', deviationabove: 'انحراف: فوق نطاق التسامح',
    hostaudit: 'لا يمكن كتابة سجل التدقيق', hostconnection: 'انقطع الاتصال بالآلة', host: 'عطل في المضيف',
    sound: 'الصوت', soundOn: 'الصوت مفعل', soundOff: 'الصوت متوقف', training: 'عطل تدريبي', raise: 'إطلاق',
    clear: 'إزالة', faultNumber: 'العطل', needLogin: 'سجّل الدخول للإقرار',
    range: 'المدى', live: 'مباشر', back: '▶', forward: '◀', zoomIn: '+', zoomOut: '−',
    actual: 'القيمة الفعلية', setPoint: 'القيمة المحددة', band: 'نطاق التسامح', output: 'الخرج', time: 'الوقت',
    lower: 'التسامح الأدنى', upper: 'التسامح الأعلى', noData: 'لا بيانات في هذا المدى',
    switchTo: 'التبديل إلى', current: 'الحالية',
    ownPassword: 'تغيير كلمة المرور', oldPassword: 'كلمة المرور القديمة', newPassword: 'كلمة المرور الجديدة',
    repeat: 'إعادة', change: 'تغيير', name: 'الاسم', level: 'المستوى', add: 'إضافة', remove: 'حذف',
    setLevel: 'تعيين المستوى', reset: 'إعادة تعيين كلمة المرور', password: 'كلمة المرور', save: 'حفظ',
    saved: 'تم الحفظ. يسري عند تسجيل الدخول التالي.', mismatch: 'كلمتا المرور مختلفتان',
    userList: 'إدارة المستخدمين', confirmRemove: 'حذف المستخدم؟',
    setPoints: 'القيم المحددة', limits: 'الحدود', printedBy: 'طبع بواسطة', printedAt: 'في',
    sp1: 'القيمة المحددة', sp2: 'تسامح −', sp3: 'تسامح +', sp4: 'P', sp5: 'I', sp6: 'D', min: 'أدنى', max: 'أقصى',
    endAsk: 'تسجيل الخروج والإنهاء؟', yes: 'نعم', no: 'لا', auditList: 'سجل التدقيق', event: 'الحدث',
    details: 'التفاصيل', user: 'المستخدم',
  },
};

export function wordsFor(lang) {
  const own = WORDS[lang] || WORDS.en;
  return (key) => own[key] ?? WORDS.en[key] ?? key;
}

// A CSV field: quoted when it holds a separator, a quote or a line break; a leading = + - @ is
// prefixed with ' so that a spreadsheet does not take it for a formula.
export function csvField(v) {
  let s = v === null || v === undefined ? '' : String(v);
  if (/^[=+\-@\t\r]/.test(s) && !/^-?\d/.test(s)) s = `'${s}`;
  return /[;"\n\r]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function downloadCsv(name, rows) {
  const text = '\ufeff' + rows.map((r) => r.map(csvField).join(';')).join('\r\n') + '\r\n';
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function localTime(ms, lang) {
  if (ms === null || ms === undefined) return '';
  const locale = lang === 'ar' ? 'ar-EG-u-nu-latn' : lang === 'de' ? 'de-DE' : 'en-GB';
  return new Date(ms).toLocaleString(locale, { year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}
