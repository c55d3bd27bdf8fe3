// The user manual as the panel's link opens it: its chapters and every
// picture loaded.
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
    for (const start of ["Настройка ПЧ", "Подключение", "Установка и запуск", "Веб-интерфейс", "Командная строка", "Ошибки соединения"]) {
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
