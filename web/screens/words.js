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
    hostaudit: 'Protokoll kann nicht geschrieben werden', hosthistory: 'Historie kann nicht geschrieben werden', hosthistoryNew: 'Historie neu begonnen, die alte Datei liegt beiseite', hostconnection: 'Verbindung zur Maschine unterbrochen', host: 'Störung des Hosts',
    sound: 'Ton', soundOn: 'Ton an', soundOff: 'Ton aus', training: 'Übungsstörung', raise: 'Auslösen',
    clear: 'Aufheben', faultNumber: 'Störung', needLogin: 'Zum Quittieren bitte anmelden',
    ackNotStored: 'Nicht quittiert: die Historie kann nicht geschrieben werden',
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
    loginFirst: 'Bitte zuerst anmelden.', cancelWord: 'Abbrechen', fault1: 'Fühlerbruch', fault2: 'Heizungsausfall', fault3: 'Übertemperatur',
    bannerNone: 'Keine Alarme', bannerActive: 'aktiv', bannerAcked: 'quittiert', bannerUnack: 'nicht quittiert',
    bannerReturned: 'gegangen, nicht quittiert', allTrends: 'Alle Zonen', trendHint: 'Antippen: ganzer Bildschirm',
    'srv:wrong password': 'Falsches Passwort', 'srv:the password needs at least 8 characters': 'Das Passwort braucht mindestens 8 Zeichen',
    'srv:the password is longer than 256 characters': 'Das Passwort ist länger als 256 Zeichen',
    "srv:a user name is 1 to 32 letters, digits, '.', '_' or '-'": "Ein Benutzername hat 1 bis 32 Buchstaben, Ziffern, '.', '_' oder '-'",
    'srv:the user already exists': 'Diesen Benutzer gibt es schon. Ändern: in der Liste (Stufe, Passwort zurücksetzen).',
    'srv:a new user needs a password': 'Ein neuer Benutzer braucht ein Passwort', 'srv:one password change a second': 'Nur eine Passwortänderung je Sekunde',
    'srv:a user cannot remove themselves': 'Man kann sich nicht selbst entfernen', 'srv:no such user': 'Diesen Benutzer gibt es nicht',
    'srv:managing users needs access level 5': 'Die Benutzerverwaltung braucht Zugriffsstufe 5',
    'srv:acknowledging needs access level 1': 'Quittieren braucht Zugriffsstufe 1', 'srv:training faults need access level 5': 'Übungsstörungen brauchen Zugriffsstufe 5',
    'srv:no simulated machine': 'Keine simulierte Maschine', 'srv:the simulated machine refused it': 'Die simulierte Maschine hat es abgelehnt',
    'srv:the access level is 0 to 5': 'Die Zugriffsstufe ist 0 bis 5', 'srv:nobody is logged in': 'Niemand ist angemeldet',
    'srv:no such machine': 'Diese Maschine gibt es nicht', "srv:not this station's machine": 'Nicht die Maschine dieser Station',
    'srv:the host is busy; try again': 'Der Server ist ausgelastet; bitte erneut versuchen',
    'srv:the last user of access level 5 keeps that level': 'Der letzte Benutzer der Zugriffsstufe 5 behält diese Stufe',
    'srv:the set-point sheet is not open to this station': 'Das Sollwertblatt ist an dieser Station nicht freigegeben',
    'srv:the trends are not open to this station': 'Die Trends sind an dieser Station nicht freigegeben',
    'srv:the user is no longer there': 'Diesen Benutzer gibt es nicht mehr',
    'srv:the user is no longer there': 'Den Benutzer gibt es nicht mehr',
    details: 'Einzelheiten', user: 'Benutzer',
    connections: 'Verbindungen', connection: 'Verbindung', connected: 'Verbunden', notConnected: 'Keine Verbindung', reason: 'Grund',
    simulated: 'Simuliert', since: 'Seit', lastGood: 'Letzte gute Abfrage', roundTrip: 'Antwortzeit p50 / p99',
    perMinute: 'Anfragen / Fehler je Minute', lastError: 'Letzter Fehler', never: 'noch nie', none: 'keiner',
    lastMessage: 'Letzte Nachricht', messagesPerMinute: 'Nachrichten je Minute',
    commandsPerMinute: 'Befehle / bestätigt / nicht bestätigt je Minute', commandRoundTrip: 'Befehl bis Bestätigung p50 / p99',
    qLive: 'aktuell', qStale: 'veraltet', qInvalid: 'Ungültige Daten', qNoConnection: 'Keine Verbindung', qNotMapped: 'nicht belegt',
    needService: 'Die Verbindungsdiagnose braucht Zugriffsstufe 5',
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
    hostaudit: 'The audit trail cannot be written', hosthistory: 'The history cannot be written', hosthistoryNew: 'History begun anew, the old file set aside', hostconnection: 'Connection to the machine lost', host: 'Host fault',
    sound: 'Sound', soundOn: 'Sound on', soundOff: 'Sound off', training: 'Training fault', raise: 'Raise',
    clear: 'Clear', faultNumber: 'Fault', needLogin: 'Log in to acknowledge',
    ackNotStored: 'Not acknowledged: the history cannot be written',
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
    loginFirst: 'Please log in first.', cancelWord: 'Cancel', fault1: 'sensor break', fault2: 'heater failure', fault3: 'over-temperature',
    bannerNone: 'No alarms', bannerActive: 'active', bannerAcked: 'acknowledged', bannerUnack: 'unacknowledged',
    bannerReturned: 'returned, unacknowledged', allTrends: 'All zones', trendHint: 'Touch: full screen',
    'srv:the user already exists': 'This user exists already. To change it: the list (level, reset password).',
    details: 'Details', user: 'User',
    connections: 'Connections', connection: 'Connection', connected: 'Connected', notConnected: 'No connection', reason: 'Reason',
    simulated: 'Simulated', since: 'Since', lastGood: 'Last good poll', roundTrip: 'Round trip p50 / p99',
    perMinute: 'Requests / errors per minute', lastError: 'Last error', never: 'never', none: 'none',
    lastMessage: 'Last message', messagesPerMinute: 'Messages per minute',
    commandsPerMinute: 'Commands / confirmed / not confirmed per minute', commandRoundTrip: 'Command to confirmation p50 / p99',
    qLive: 'live', qStale: 'stale', qInvalid: 'Invalid data', qNoConnection: 'No connection', qNotMapped: 'not mapped',
    needService: 'The connection diagnostics need access level 5',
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
    hostaudit: 'لا يمكن كتابة سجل التدقيق', hosthistory: 'لا يمكن كتابة السجل التاريخي', hosthistoryNew: 'بدأ سجل تاريخي جديد، ونُقل الملف القديم جانبًا', hostconnection: 'انقطع الاتصال بالآلة', host: 'عطل في المضيف',
    sound: 'الصوت', soundOn: 'الصوت مفعل', soundOff: 'الصوت متوقف', training: 'عطل تدريبي', raise: 'إطلاق',
    clear: 'إزالة', faultNumber: 'العطل', needLogin: 'سجّل الدخول للإقرار',
    ackNotStored: 'لم يتم الإقرار: تعذرت كتابة السجل التاريخي',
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
    loginFirst: 'يرجى تسجيل الدخول أولاً.', cancelWord: 'إلغاء', fault1: 'انقطاع المستشعر', fault2: 'عطل السخان', fault3: 'تجاوز درجة الحرارة',
    bannerNone: 'لا توجد إنذارات', bannerActive: 'نشط', bannerAcked: 'مُقر', bannerUnack: 'غير مُقر',
    bannerReturned: 'زال، غير مُقر', allTrends: 'كل المناطق', trendHint: 'المس: ملء الشاشة',
    'srv:wrong password': 'كلمة المرور خاطئة', 'srv:the password needs at least 8 characters': 'تحتاج كلمة المرور إلى 8 أحرف على الأقل',
    'srv:the password is longer than 256 characters': 'كلمة المرور أطول من 256 حرفًا',
    "srv:a user name is 1 to 32 letters, digits, '.', '_' or '-'": "اسم المستخدم من 1 إلى 32 حرفًا أو رقمًا أو '.' أو '_' أو '-'",
    'srv:the user already exists': 'هذا المستخدم موجود بالفعل. للتغيير: من القائمة (المستوى، إعادة تعيين كلمة المرور).',
    'srv:a new user needs a password': 'يحتاج المستخدم الجديد إلى كلمة مرور', 'srv:one password change a second': 'تغيير واحد لكلمة المرور في الثانية',
    'srv:a user cannot remove themselves': 'لا يمكن للمستخدم حذف نفسه', 'srv:no such user': 'لا يوجد هذا المستخدم',
    'srv:managing users needs access level 5': 'إدارة المستخدمين تحتاج إلى مستوى الوصول 5',
    'srv:acknowledging needs access level 1': 'الإقرار يحتاج إلى مستوى الوصول 1', 'srv:training faults need access level 5': 'الأعطال التدريبية تحتاج إلى مستوى الوصول 5',
    'srv:no simulated machine': 'لا توجد آلة محاكاة', 'srv:the simulated machine refused it': 'رفضت آلة المحاكاة ذلك',
    'srv:the access level is 0 to 5': 'مستوى الوصول من 0 إلى 5', 'srv:nobody is logged in': 'لم يسجل أحد الدخول',
    'srv:no such machine': 'لا توجد هذه الآلة', "srv:not this station's machine": 'ليست آلة هذه المحطة',
    'srv:the host is busy; try again': 'الخادم مشغول؛ حاول مرة أخرى',
    'srv:the last user of access level 5 keeps that level': 'آخر مستخدم بمستوى الوصول 5 يحتفظ بهذا المستوى',
    'srv:the set-point sheet is not open to this station': 'ورقة القيم المحددة غير متاحة لهذه المحطة',
    'srv:the trends are not open to this station': 'المنحنيات غير متاحة لهذه المحطة',
    'srv:the user is no longer there': 'هذا المستخدم لم يعد موجودًا',
    'srv:the user is no longer there': 'المستخدم لم يعد موجودًا',
    details: 'التفاصيل', user: 'المستخدم',
    connections: 'الاتصالات', connection: 'الاتصال', connected: 'متصل', notConnected: 'لا يوجد اتصال', reason: 'السبب',
    simulated: 'محاكاة', since: 'منذ', lastGood: 'آخر استطلاع ناجح', roundTrip: 'زمن الاستجابة p50 / p99',
    perMinute: 'الطلبات / الأخطاء في الدقيقة', lastError: 'آخر خطأ', never: 'أبدًا', none: 'لا يوجد',
    lastMessage: 'آخر رسالة', messagesPerMinute: 'الرسائل في الدقيقة',
    commandsPerMinute: 'الأوامر / المؤكدة / غير المؤكدة في الدقيقة', commandRoundTrip: 'من الأمر إلى التأكيد p50 / p99',
    qLive: 'حية', qStale: 'قديمة', qInvalid: 'بيانات غير صالحة', qNoConnection: 'لا يوجد اتصال', qNotMapped: 'غير معيّنة',
    needService: 'تشخيص الاتصالات يتطلب مستوى الوصول 5',
  },
};

export function wordsFor(lang) {
  const own = WORDS[lang] || WORDS.en;
  return (key) => own[key] ?? WORDS.en[key] ?? key;
}

// A reason the host gives in English (for its log) in the station's language; one it has no
// words for stays as it came.
export function serverText(lang, reason) {
  const key = `srv:${reason}`;
  const t = String(WORDS[lang]?.[key] ?? (lang === 'en' ? reason : WORDS.en[key]) ?? reason ?? '');
  return t.charAt(0).toUpperCase() + t.slice(1);
}

// A CSV field: quoted when it holds a separator, a quote or a line break. A cell that begins
// as a formula may (= + - @, a tab or a carriage return) is prefixed with ' unless it is wholly
// a number: "-2+3+cmd|..." begins as a number and still runs as a formula.
export function csvField(v) {
  let s = v === null || v === undefined ? '' : String(v);
  if (/^[=+\-@\t\r]/.test(s) && !/^[-+]?(\d+([.,]\d*)?|[.,]\d+)([eE][-+]?\d+)?$/.test(s)) s = `'${s}`;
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
