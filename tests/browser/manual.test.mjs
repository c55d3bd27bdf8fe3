// The user manual as the panel's link opens it: its chapters and every
// picture loaded, and its table of contents.
import assert from "node:assert/strict";
import { test } from "node:test";

import { waitForStatus, withPanel } from "./support/panel.mjs";

test("the manual opens from the panel with its chapters and nine pictures", async (t) => {
  await withPanel(t, { model: "H700" }, async (page) => {
    await waitForStatus(page, false);
    const [manual] = await Promise.all([page.context().waitForEvent("page"), page.click("text=Инструкция пользователя")]);
    await manual.waitForLoadState("load");
    assert.equal(new URL(manual.url()).pathname, "/manual/");
    assert.equal(await manual.title(), "Инструкция пользователя Torvenix");
    const chapters = await manual.locator("h2").allTextContents();
    for (const start of ["Содержание", "Настройка ПЧ", "Подключение", "Установка и запуск", "Установка пакета", "Веб-интерфейс", "Командная строка", "Ошибки соединения"]) {
      assert.ok(chapters.some((c) => c.startsWith(start)), `chapter "${start}" in ${chapters.join(" | ")}`);
    }
    const pictures = await manual.$$eval("img", (imgs) => imgs.map((i) => [i.getAttribute("src"), i.complete && i.naturalWidth > 0]));
    assert.deepEqual(
      pictures.map((p) => p[0]).sort(),
      ["connection-edit", "connection", "control", "monitoring", "parameters", "set-freq", "set-type", "state", "torvenix"]
        .map((n) => `images/${n}.png`)
        .sort(),
    );
    assert.deepEqual(pictures.filter((p) => !p[1]), [], "pictures that did not load");
  });
});

test("the manual's table of contents names every chapter and section in order and leads to it", async (t) => {
  await withPanel(t, { model: "H700" }, async (page, program) => {
    await page.goto(program.url + "manual/");
    // Entries as [target, text, level], beside the headings they must match.
    const { entries, headings } = await page.evaluate(() => {
      const contents = document.getElementById("contents");
      const list = contents && contents.nextElementSibling;
      const entries = list === null || list.tagName !== "UL" ? [] : [...list.querySelectorAll("a")].map((a) => [
        a.getAttribute("href"),
        a.textContent.trim(),
        a.closest("ul") === list ? 2 : 3,
      ]);
      const headings = [...document.querySelectorAll("h2, h3")]
        .filter((h) => h !== contents)
        .map((h) => [h.id === "" ? "(no id)" : "#" + h.id, h.textContent.trim(), Number(h.tagName[1])]);
      return { entries, headings };
    });
    assert.ok(headings.length > 30, `${headings.length} headings`);
    assert.deepEqual(entries, headings);

    // An entry scrolls its chapter to the top of the window.
    await page.click('#contents + ul a[href="#package"]');
    await page.waitForFunction(() => location.hash === "#package");
    const top = await page.$eval("#package", (h) => h.getBoundingClientRect().top);
    assert.ok(Math.abs(top) < 2, `the chapter's heading is at ${top} px`);
  });
});
