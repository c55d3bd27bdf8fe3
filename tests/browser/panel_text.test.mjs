// The panel's text helpers (web/panel.js) as the page has them, run by Node
// without a browser: word forms after a count, the link's error texts with
// their Russian words, and which of the server's texts begin with a capital.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import vm from "node:vm";

const panelScript = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../web/panel.js");
const context = vm.createContext({});
vm.runInContext(fs.readFileSync(panelScript, "utf8"), context);
const Panel = context.Panel;

const parameter = ["параметр", "параметра", "параметров"];

// The same cases as pluralCount's in tests/base/text_test.cpp.
test("a count comes with the word form of its number", () => {
  const cases = [
    [0, parameter, "0 параметров"],
    [1, parameter, "1 параметр"],
    [2, parameter, "2 параметра"],
    [5, parameter, "5 параметров"],
    [11, parameter, "11 параметров"],
    [21, parameter, "21 параметр"],
    [104, parameter, "104 параметра"],
    [112, parameter, "112 параметров"],
    [1, ["устройство", "устройства", "устройств"], "1 устройство"],
    [4446, ["попытку", "попытки", "попыток"], "4446 попыток"],
    [1482, ["попытку", "попытки", "попыток"], "1482 попытки"],
    [3, ["байт", "байта", "байт"], "3 байта"],
  ];
  for (const [n, forms, want] of cases) assert.equal(Panel.pluralCount(n, ...forms), want, want);
});

test("the link's error texts get their Russian words in front, other texts stay as they are", () => {
  const cases = [
    ["no such file or directory", "нет такого устройства (no such file or directory)"],
    ["permission denied", "нет доступа к устройству (permission denied)"],
    ["serial: timeout", "ПЧ не отвечает (serial: timeout)"],
    ["input/output error", "устройство отключено (input/output error)"],
    ["no such device or address", "устройство отключено (no such device or address)"],
    ["modbus: response crc '1' does not match expected '2'", "искажённый ответ (modbus: response crc '1' does not match expected '2')"],
    ["modbus: response length '3' does not meet minimum '5'", "неверный ответ (modbus: response length '3' does not meet minimum '5')"],
    ["линия занята: идёт поиск устройств", "линия занята: идёт поиск устройств"],
    ["something new", "something new"],
  ];
  for (const [text, want] of cases) assert.equal(Panel.explainError(text), want, text);
});

test("the server's own summaries begin with a capital in a message line, its other texts stay as they are", () => {
  const cases = [
    ["чтение отменено: прочитано 3 из 120", "Чтение отменено: прочитано 3 из 120"],
    ["запись отменена: записано 1 из 2", "Запись отменена: записано 1 из 2"],
    ["модель ПЧ сменилась во время чтения таблицы", "Модель ПЧ сменилась во время чтения таблицы"],
    ["превышено максимальное количество последовательных ошибок чтения", "превышено максимальное количество последовательных ошибок чтения"],
    ["пустая таблица параметров", "пустая таблица параметров"],
    ["serial: timeout", "serial: timeout"],
    ["Параметры прочитаны из ПЧ", "Параметры прочитаны из ПЧ"],
  ];
  for (const [text, want] of cases) assert.equal(Panel.sentence(text), want, text);
});
