// The control panel's common ground: its page-wide settings, requests and
// value conversions, and the list of its components. Every script of the
// panel adds to the one global `Panel`: the store (store.js), one file per
// component (components/), and main.js, which mounts them and loads the page.
//
// Written for the oldest browsers the page supports: no arrow functions,
// no let/const, no template strings, no modules.
"use strict";

var Panel = {
  monitorInterval: 1000,  // ms between monitor, status and fault polls
  statusInterval: 2000,   // ms between server status polls
  progressInterval: 500,  // ms between progress polls of a long operation
  auditShown: 50,         // writes listed in the write journal
  auditKept: 100000,      // the most the server keeps: the journal's download is all of it
  maxStatusErrors: 3,     // failed status polls in a row that change nothing
  serverURL: "",          // every request is same-origin and relative
  TIMEOUT_TEXT: "serial: timeout",
  components: [],         // {name, options}, in the order they are declared
  roles: ["viewer", "operator", "engineer", "admin"]  // each may do all the ones before it may
};

// Declares a component: a Vue root on the element named in its options.
// Components are mounted in the order the page loads their scripts, which is
// also the order in which they hear the store's events.
Panel.component = function (name, options) {
  Panel.components.push({name: name, options: options});
};

Panel.isObject = function (v) {
  return v !== null && typeof v === "object";
};

Panel.logFailure = function (what, err) {
  if (window.console) console.log(what, err);
};

// A write's answer: "ok" or the error on its first line, and on the next
// one, when the write's record did not go into the journal, what became of
// it. {ok, text: the first line, note: the rest or ""}.
Panel.writeAnswer = function (data) {
  var text = String(data);
  var cut = text.indexOf("\n");
  var first = cut < 0 ? text : text.substring(0, cut);
  return {ok: first === "ok", text: first, note: cut < 0 ? "" : text.substring(cut + 1)};
};

// A message with a write's note after it, when there is one.
Panel.withNote = function (message, note) {
  return note === "" ? message : message + " (" + note + ")";
};

Panel.get = function (path) {
  return axios.get(Panel.serverURL + path);
};

Panel.post = function (path, body) {
  return axios.post(Panel.serverURL + path, body);
};

// The Russian word form for the number n: one after 1, 21, 101; few after 2
// to 4, 22 to 24; many after 0, 5 to 20, 25.
Panel.plural = function (n, one, few, many) {
  var tens = Math.abs(n) % 100;
  var units = tens % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (units === 1) return one;
  if (units >= 2 && units <= 4) return few;
  return many;
};

// The number with the word form that goes with it: "1 параметр",
// "2 параметра", "5 параметров". Every text where a count meets a noun is
// made by it.
Panel.pluralCount = function (n, one, few, many) {
  return n + " " + Panel.plural(n, one, few, many);
};

// The server's own summaries begin in lower case, as the lines of its log
// do; alone in a message line they begin with a capital. Only those that
// begin as listed here: the other texts the server answers with are shown
// exactly as they come.
Panel.ownOpenings = [
  "чтение отменено", "запись отменена", "модель ПЧ сменилась", "линия занята", "снимки недоступны",
  "значения ПЧ неизвестны", "база данных", "журнал записи", "осциллограф"
];

Panel.sentence = function (text) {
  text = String(text);
  for (var i = 0; i < Panel.ownOpenings.length; i++) {
    if (text.indexOf(Panel.ownOpenings[i]) === 0) return text.charAt(0).toUpperCase() + text.substring(1);
  }
  return text;
};

// Russian words for the texts of the serial port and the Modbus link, which
// the server passes on as they are (in its answers and its log): by how the
// text begins, the most particular first.
Panel.errorWords = [
  ["no such file or directory", "нет такого устройства"],
  ["permission denied", "нет доступа к устройству"],
  ["device or resource busy", "устройство занято другой программой"],
  ["no such device", "устройство отключено"],
  ["input/output error", "устройство отключено"],
  ["is a directory", "это каталог, а не устройство"],
  ["inappropriate ioctl for device", "это не последовательный порт"],
  ["serial: timeout", "ПЧ не отвечает"],
  ["serial: could not set setting", "порт не принимает настройки"],
  ["serial: unsupported", "порт не поддерживает настройку"],
  ["modbus: exception", "ПЧ отклонил запрос"],
  ["modbus: response crc", "искажённый ответ"],
  ["modbus: response slave id", "ответило устройство с другим адресом"],
  ["modbus: stale or doubled response", "чужой или повторный ответ"],
  ["modbus: line not quiet before request", "линия не затихает"],
  ["modbus: response", "неверный ответ"],
  ["not connected", "нет соединения"]
];

// A text of the link with its Russian words in front and itself in brackets
// ("нет такого устройства (no such file or directory)"); any other text as
// it is.
Panel.explainError = function (text) {
  text = String(text);
  for (var i = 0; i < Panel.errorWords.length; i++) {
    if (text.indexOf(Panel.errorWords[i][0]) === 0) return Panel.errorWords[i][1] + " (" + text + ")";
  }
  return text;
};

// A raw register value shown with its decimals, as the browser prints the
// number: 271 with 1 decimal is 27.1, 0 is 0.
Panel.decimalsOf = function (decimal) {
  var d = Number(decimal);
  return String(decimal).trim() !== "" && Math.floor(d) === d ? d : 0;
};

Panel.displayValue = function (value, decimal) {
  return value / Math.pow(10, Panel.decimalsOf(decimal));
};

// An integer in register units with `decimal` places, shifted on its
// digits as the server shows it: 5000 with 2 is "50.00", -15 with 1 is
// "-1.5", 15 with -1 is "150".
Panel.scaledText = function (n, decimal) {
  var d = Math.max(-9, Math.min(9, Panel.decimalsOf(decimal)));
  var digits = String(Math.abs(n));
  if (d < 0) digits += "000000000".substring(0, -d);
  if (d > 0) {
    while (digits.length <= d) digits = "0" + digits;
    digits = digits.substring(0, digits.length - d) + "." + digits.substring(digits.length - d);
  }
  return (n < 0 ? "-" : "") + digits;
};

// A table row's unit, "" where the table gives none ("NULL").
Panel.unitOf = function (row) {
  var unit = row.unit === undefined || row.unit === null ? "" : String(row.unit).trim();
  return unit === "NULL" ? "" : unit;
};

Panel.withUnit = function (text, row) {
  var unit = Panel.unitOf(row);
  return unit === "" ? text : text + " " + unit;
};

// A row's register values are signed when its lower limit is a negative
// number, as the server's limit check reads them; a limit that names
// another parameter leaves them unsigned.
Panel.isSigned = function (row) {
  var min = String(row.min);
  if (/^\s*[fp]/i.test(min) || min.trim() === "") return false;
  return Number(min) * Math.pow(10, Panel.decimalsOf(row.decimal)) <= -1;  // below zero once truncated
};

// A register value as a person reads it, with the row's decimals and unit:
// 5000 is "50.00 Гц" for a row in Гц with 2 decimals.
Panel.valueText = function (raw, row) {
  var n = Number(raw);
  if (Panel.isSigned(row) && n >= 32768) n -= 65536;
  return Panel.withUnit(Panel.scaledText(n, row.decimal), row);
};

// n as text, with zeros in front up to `width` digits.
Panel.padded = function (n, width) {
  var text = String(n);
  while (text.length < width) text = "0" + text;
  return text;
};

// A moment in the browser's local time with milliseconds and the offset
// from UTC, as the server writes its times: "2026-12-16T10:31:07.412+03:00".
Panel.localTime = function (date) {
  var offset = -date.getTimezoneOffset();  // minutes east of UTC
  var a = Math.abs(offset);
  return date.getFullYear() + "-" + Panel.padded(date.getMonth() + 1, 2) + "-" + Panel.padded(date.getDate(), 2) +
    "T" + Panel.padded(date.getHours(), 2) + ":" + Panel.padded(date.getMinutes(), 2) + ":" +
    Panel.padded(date.getSeconds(), 2) + "." + Panel.padded(date.getMilliseconds(), 3) +
    (offset < 0 ? "-" : "+") + Panel.padded(Math.floor(a / 60), 2) + ":" + Panel.padded(a % 60, 2);
};

// A server time as a person reads it: "2024-05-14T10:31:07.412+03:00" is
// shown as "2024-05-14 10:31:07".
Panel.timeText = function (t) {
  var m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(String(t));
  return m === null ? String(t) : m[1] + " " + m[2];
};

// The local date and time in a file name, as the server names its
// downloads: "2026-12-16-10-31-07".
Panel.fileTime = function (date) {
  return Panel.localTime(date).substring(0, 19).replace(/[T:]/g, "-");
};

// A decimal integer in digits times a small whole factor, exactly.
Panel.timesDigits = function (digits, factor) {
  if (factor === 1) return digits;
  var out = "", carry = 0;
  for (var i = digits.length - 1; i >= 0; i--) {
    var x = Number(digits.charAt(i)) * factor + carry;
    out = String(x % 10) + out;
    carry = Math.floor(x / 10);
  }
  return carry > 0 ? String(carry) + out : out;
};

// The raw register value for a display text, computed on its decimal digits
// so that no binary fraction creeps in: the text times `step` (1 when not
// given) times 10^decimal, rounded to the nearest integer, halves away from
// zero, negatives as 16-bit two's complement; the server converts MQTT's
// values by the same rule. "27.15" with 1 decimal is 272, "-0.55" with 1 is
// 65530 (-6), "8.2" at step 100 is 820. A comma counts as the decimal point.
// Returns null for a text that is not a number. Limits are the server's
// business: a value beyond 16 bits goes out as it is and is refused there.
Panel.registerValue = function (text, decimal, step) {
  var m = /^\s*([-+]?)(\d*)(?:[.,](\d*))?\s*$/.exec(String(text));
  if (m === null) return null;
  var fraction = m[3] || "";
  var digits = (m[2] + fraction).replace(/^0+/, "");
  if (m[2] + fraction === "") return null;
  if (digits === "") return 0;
  var point = fraction.length - Panel.decimalsOf(decimal);  // digits after the point
  if (point < -12) return null;  // far beyond any register
  while (point < 0) {
    digits += "0";
    point++;
  }
  digits = Panel.timesDigits(digits, step || 1);
  // The first digit cut off alone tells whether the rest is half a unit or more.
  var cut = digits.length - point;
  var whole = cut > 0 ? digits.substring(0, cut).replace(/^0+/, "") : "";
  var firstCut = cut >= 0 && point > 0 ? digits.charAt(cut) : "0";
  if (whole.length > 15) return null;
  var n = whole === "" ? 0 : parseInt(whole, 10);
  if (firstCut >= "5") n++;
  if (m[1] === "-" && n !== 0) n = -n;
  if (n < 0) n += 65536;
  return n;
};
