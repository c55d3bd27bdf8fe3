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
  components: []          // {name, options}, in the order they are declared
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

// A raw register value shown with its decimals, as the browser prints the
// number: 271 with 1 decimal is 27.1, 0 is 0.
Panel.decimalsOf = function (decimal) {
  var d = Number(decimal);
  return String(decimal).trim() !== "" && Math.floor(d) === d ? d : 0;
};

Panel.displayValue = function (value, decimal) {
  return value / Math.pow(10, Panel.decimalsOf(decimal));
};

// The raw register value for a display text, computed on its decimal digits
// so that no binary rounding creeps in: the text times 10^decimal, rounded
// toward minus infinity, negatives as 16-bit two's complement. "27.15" with
// 1 decimal is 271, "-0.55" with 1 is 65530 (-6), "0.29" with 2 is 29.
// A comma counts as the decimal point. Returns null for a text that is not
// a number.
Panel.registerValue = function (text, decimal) {
  var m = /^\s*(-?)(\d*)(?:[.,](\d*))?\s*$/.exec(String(text));
  if (m === null || (m[2] === "" && (m[3] === undefined || m[3] === ""))) return null;
  var negative = m[1] === "-";
  var whole = m[2];
  var fraction = m[3] || "";
  var d = Panel.decimalsOf(decimal);
  var digits, cut;
  if (d >= 0) {
    while (fraction.length < d) fraction += "0";
    digits = whole + fraction.substring(0, d);
    cut = fraction.substring(d);
  } else {
    var all = whole;
    while (all.length < -d) all = "0" + all;
    digits = all.substring(0, all.length + d);
    cut = all.substring(all.length + d) + fraction;
  }
  digits = digits.replace(/^0+/, "");
  if (digits.length > 15) return null;  // far beyond any register
  var n = digits === "" ? 0 : parseInt(digits, 10);
  if (negative) {
    // Dropped digits move a negative value down, never up.
    n = /[1-9]/.test(cut) ? -(n + 1) : -n;
    if (n === 0) n = 0;  // no "-0"
  }
  if (n < 0) n += 65536;
  return n;
};
