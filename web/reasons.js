// Why a machine is not connected, or what its link's last error was, in the station's
// language. The host sends a code with its parameters ({code: 'refused', where: '10.0.0.20:502'})
// and its own English beside it; a code without words here (an older client, a newer host)
// shows that English. The English templates are the host's own (host/io/Reason.cpp).
//
// {name} is a parameter; a part in [ ] is left out when a parameter in it is missing.
export const REASONS = {
  de: {
    'not-yet': 'noch nicht verbunden',
    'name-unresolved': 'der Name {host} lässt sich nicht auflösen',
    refused: 'Verbindung von {where} abgewiesen (an diesem Port lauscht nichts)',
    'no-route': '{where} ist nicht erreichbar (keine Route)',
    'connect-timeout': '{where} antwortet nicht (Zeitüberschreitung beim Verbinden)',
    'no-device': '{where} gibt es nicht',
    permission: '{where}: Zugriff verweigert',
    'device-busy': '{where} wird von einem anderen Programm benutzt',
    'connect-failed': 'keine Verbindung zu {where}[: {detail}]',
    'no-context': 'Modbus-Verbindung kann nicht angelegt werden[: {detail}]',
    busy: 'der Regler ist beschäftigt (Ausnahme {exception}[: {exceptionName}])',
    exception: 'Ausnahmeantwort {exception}[: {exceptionName}]',
    timeout: 'keine Antwort innerhalb der Wartezeit ({ms} ms)',
    'bad-answer': 'fehlerhafte Antwort[: {detail}]',
    'short-answer': 'fehlerhafte Antwort: zu kurz',
    crc: 'fehlerhafte Antwort: Prüfsumme (CRC) falsch',
    'wrong-unit': 'fehlerhafte Antwort: von Teilnehmer {unit}',
    'wrong-function': 'fehlerhafte Antwort: andere Funktion',
    lost: 'Verbindung verloren[: {detail}]',
    'gateway-closed': 'Verbindung verloren: das Gateway hat die Verbindung geschlossen',
    'mqtt-client': 'MQTT-Client kann nicht angelegt werden',
    'broker-unreachable': 'Broker {where} nicht erreichbar[: {detail}]',
    'broker-lost': 'Verbindung zum Broker verloren[: {detail}]',
    tls: 'TLS mit dem Broker {where} fehlgeschlagen[: {detail}]',
    'login-wrong': 'der Broker hat die Anmeldung von {user} abgewiesen: Benutzername oder Passwort falsch',
    'login-needed': 'der Broker hat die Verbindung abgewiesen: er verlangt eine Anmeldung',
    'broker-refused': 'der Broker hat die Verbindung abgewiesen (Code {rc}[: {rcName}])',
    disconnected: 'vom Broker getrennt',
    'controller-offline': 'der Regler ist offline',
    'not-confirmed': 'Zone {zone}: der Regler hat die Sollwerte nicht rechtzeitig bestätigt',
    'bad-message': 'Zone {zone}: ungültige Nachricht ({detail})',
    exceptions: {
      1: 'unzulässige Funktion', 2: 'unzulässige Datenadresse', 3: 'unzulässiger Datenwert', 4: 'Gerätefehler',
      5: 'angenommen, in Arbeit', 6: 'Gerät beschäftigt', 7: 'negative Bestätigung', 8: 'Paritätsfehler im Speicher',
      10: 'Gateway-Pfad nicht verfügbar', 11: 'das Gerät hinter dem Gateway antwortet nicht',
    },
    connack: {
      1: 'Protokollversion nicht unterstützt', 2: 'Client-ID abgelehnt', 3: 'Broker nicht verfügbar',
      4: 'Benutzername oder Passwort falsch', 5: 'nicht berechtigt',
    },
  },
  en: {
    'not-yet': 'not connected yet',
    'name-unresolved': 'the name {host} does not resolve[ ({detail})]',
    refused: 'connection refused by {where} (nothing listens on that port)',
    'no-route': '{where} cannot be reached (no route)',
    'connect-timeout': '{where} does not answer (connect timed out)',
    'no-device': '{where} does not exist',
    permission: '{where}: permission denied',
    'device-busy': '{where} is in use by another program',
    'connect-failed': 'cannot connect to {where}[: {detail}]',
    'no-context': 'cannot create a Modbus context[: {detail}]',
    busy: 'the controller is busy (exception {exception}[: {name}])',
    exception: 'exception response {exception}[: {name}]',
    timeout: 'no answer within the timeout ({ms} ms)',
    'bad-answer': 'bad answer[: {detail}]',
    'short-answer': 'bad answer: short response',
    crc: 'bad answer: CRC mismatch',
    'wrong-unit': 'bad answer: from unit {unit}',
    'wrong-function': 'bad answer: another function',
    lost: 'connection lost[: {detail}]',
    'gateway-closed': 'connection lost: the gateway closed the connection',
    'mqtt-client': 'cannot create an MQTT client',
    'broker-unreachable': 'cannot reach the broker {where}[: {detail}]',
    'broker-lost': 'connection to the broker lost[: {detail}]',
    tls: 'TLS with the broker {where} failed[: {detail}]',
    'login-wrong': 'the broker refused the login of user {user}: wrong user name or password',
    'login-needed': 'the broker refused the connection: it wants a login',
    'broker-refused': 'the broker refused the connection (code {rc})[: {detail}]',
    disconnected: 'disconnected from the broker',
    'controller-offline': 'the controller is offline',
    'not-confirmed': 'zone {zone}: the controller did not confirm the set-points in time',
    'bad-message': 'zone {zone}: {detail}',
    exceptions: {},
    connack: {},
  },
  ar: {
    'not-yet': 'لم يتصل بعد',
    'name-unresolved': 'تعذّر تحليل الاسم {host}',
    refused: 'رفض {where} الاتصال (لا شيء يستمع على هذا المنفذ)',
    'no-route': 'لا يمكن الوصول إلى {where} (لا يوجد مسار)',
    'connect-timeout': 'لا يجيب {where} (انتهت مهلة الاتصال)',
    'no-device': '{where} غير موجود',
    permission: '{where}: الإذن مرفوض',
    'device-busy': '{where} يستخدمه برنامج آخر',
    'connect-failed': 'تعذّر الاتصال بـ {where}[: {detail}]',
    'no-context': 'تعذّر إنشاء اتصال Modbus[: {detail}]',
    busy: 'المنظم مشغول (استثناء {exception}[: {exceptionName}])',
    exception: 'استجابة استثناء {exception}[: {exceptionName}]',
    timeout: 'لا إجابة خلال مهلة الانتظار ({ms} مللي ثانية)',
    'bad-answer': 'إجابة غير صالحة[: {detail}]',
    'short-answer': 'إجابة غير صالحة: قصيرة جدًا',
    crc: 'إجابة غير صالحة: خطأ في المجموع الاختباري (CRC)',
    'wrong-unit': 'إجابة غير صالحة: من الوحدة {unit}',
    'wrong-function': 'إجابة غير صالحة: وظيفة أخرى',
    lost: 'انقطع الاتصال[: {detail}]',
    'gateway-closed': 'انقطع الاتصال: أغلقت البوابة الاتصال',
    'mqtt-client': 'تعذّر إنشاء عميل MQTT',
    'broker-unreachable': 'تعذّر الوصول إلى الوسيط {where}[: {detail}]',
    'broker-lost': 'انقطع الاتصال بالوسيط[: {detail}]',
    tls: 'فشل TLS مع الوسيط {where}[: {detail}]',
    'login-wrong': 'رفض الوسيط تسجيل دخول المستخدم {user}: اسم المستخدم أو كلمة المرور خاطئة',
    'login-needed': 'رفض الوسيط الاتصال: يتطلب تسجيل الدخول',
    'broker-refused': 'رفض الوسيط الاتصال (الرمز {rc}[: {rcName}])',
    disconnected: 'انقطع الاتصال بالوسيط',
    'controller-offline': 'المنظم غير متصل',
    'not-confirmed': 'المنطقة {zone}: لم يؤكد المنظم القيم المطلوبة في الوقت المحدد',
    'bad-message': 'المنطقة {zone}: رسالة غير صالحة ({detail})',
    exceptions: {
      1: 'وظيفة غير مسموح بها', 2: 'عنوان بيانات غير مسموح به', 3: 'قيمة بيانات غير مسموح بها', 4: 'عطل في الجهاز',
      5: 'تم الاستلام، قيد المعالجة', 6: 'الجهاز مشغول', 7: 'إقرار سلبي', 8: 'خطأ تماثل في الذاكرة',
      10: 'مسار البوابة غير متاح', 11: 'الجهاز خلف البوابة لا يستجيب',
    },
    connack: {
      1: 'إصدار البروتوكول غير مدعوم', 2: 'معرّف العميل مرفوض', 3: 'الوسيط غير متاح',
      4: 'اسم المستخدم أو كلمة المرور خاطئة', 5: 'غير مصرح',
    },
  },
};

// Fills {name}s; a [ ] part goes with a missing parameter. Each value goes in once, as it is.
function fill(template, args) {
  return template.replace(/\[([^\]]*)\]|[^[]+/g, (segment, bracketed) => {
    let missing = false;
    const text = (bracketed ?? segment).replace(/\{([A-Za-z]+)\}/g, (_, k) => {
      const v = args[k];
      if (v === undefined || v === null || v === '') { missing = true; return ''; }
      return String(v);
    });
    return bracketed !== undefined && missing ? '' : text;
  });
}

// The words for `why` in `lang`; `english` (the host's text) when there are none.
export function reasonText(lang, why, english = '') {
  const words = REASONS[lang] || REASONS.en;
  const template = why?.code ? words[why.code] : undefined;
  if (typeof template !== 'string') return english || why?.code || '';
  const args = { ...why };
  const n = parseInt(why.exception, 10);
  args.exceptionName = words.exceptions[n] ?? why.name;
  args.rcName = words.connack[why.rc] ?? why.detail;
  return fill(template, args);
}
