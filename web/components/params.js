// The parameter table and its toolbar: reading and writing the whole table,
// a named snapshot, import and export, and the clicks on a row that read one
// parameter or open the write dialog for it. A value is marked when it
// differs from the factory value, and greyed when it is not known to be the
// drive's (not read yet, or not reached by the last read).
"use strict";

Panel.component("params", {
  el: "#params",
  data: {
    file: null,      // the chosen import file
    openGroup: 0
  },
  computed: {
    groups: function () {
      var table = Panel.store.table;
      if (!Array.isArray(table)) return [];
      return table.filter(Panel.isObject).map(function (g) {
        return {name: g.group || "", regs: Array.isArray(g.regs) ? g.regs : []};
      });
    },
    response: function () {
      return Panel.store.tableMessage;
    },
    responseClass: function () {
      return {"text-warning": Panel.store.tableWarning};
    },
    // A long operation shows its progress bar instead.
    isSpinner: function () {
      return Panel.store.tableBusy && !Panel.store.longBusy;
    },
    disabled_read: function () {
      return Panel.store.readDisabled;
    },
    disabled_write: function () {
      return Panel.store.devicesDisabled || Panel.store.longBusy;
    },
    disabled_snapshot: function () {
      return Panel.store.devicesDisabled || Panel.store.longBusy;
    },
    disabled_import: function () {
      return Panel.store.devicesDisabled;
    },
    disabled_export: function () {
      return Panel.store.devicesDisabled;
    }
  },
  watch: {
    groups: function (groups) {
      if (this.openGroup >= groups.length) this.openGroup = 0;
    }
  },
  methods: {
    icon: function (name) {
      return window.feather ? feather.icons[name].toSvg({width: 14, height: 14}) : "";
    },
    // A read that failed or was cancelled has still changed the table: the
    // rows it reached hold the drive's values, the others are marked unknown.
    // A read of the whole table answers "ok", or "ok: " and what it found
    // worth a look (rows not read, values that do not fit the model).
    readParams: function () {
      var store = Panel.store;
      var answer = store.runLong("read", function () { return Panel.get("/readregs/"); });
      if (answer === null) return;
      store.sayOnTable("Параметры читаются из ПЧ");
      answer.then(function (res) {
        var text = String(res.data);
        if (text === "ok") {
          store.sayOnTable("Параметры прочитаны из ПЧ");
        } else if (text.indexOf("ok: ") === 0) {
          store.sayOnTable("Параметры прочитаны из ПЧ; " + text.substring(4), true);
        } else {
          store.sayOnTable(text);
        }
        return store.loadTable();
      }).catch(function (err) {
        Panel.logFailure("/readregs/", err);
        store.sayOnTable("Ошибка обращения к серверу");
      });
    },
    // The answer is "ok", or the refusals of rows not sent before "ok", or
    // how far a cancelled write got; a note on the journal may follow on a
    // line of its own.
    writeParams: function () {
      var store = Panel.store;
      if (!confirm("Значения текущих параметров ПЧ будут стёрты. Подтверждаете запись параметров в ПЧ? ")) return;
      var answer = store.runLong("write", function () { return Panel.get("/writeregs/"); });
      if (answer === null) return;
      store.sayOnTable("Параметры записываются в ПЧ");
      answer.then(function (res) {
        var written = Panel.writeAnswer(res.data);
        var text = written.text;
        if (text === "ok") {
          store.sayOnTable(Panel.withNote("Параметры записаны в ПЧ", written.note));
        } else if (/ok$/.test(text)) {
          store.sayOnTable(Panel.withNote("Параметры записаны в ПЧ, кроме отклонённых: " +
                                          text.substring(0, text.length - 2), written.note));
        } else {
          store.sayOnTable(String(res.data));
        }
      }).catch(function (err) {
        Panel.logFailure("/writeregs/", err);
      }).then(function () {
        store.wrote();
        store.loadTable();  // shows its own spinner while it is out
      });
    },
    // A snapshot is a table read kept under a name.
    saveSnapshot: function () {
      var store = Panel.store;
      var name = prompt("Имя снимка:", "");
      if (name === null) return;
      if (name.trim() === "") {
        store.sayOnTable("У снимка должно быть имя");
        return;
      }
      var answer = store.runLong("snapshot", function () { return Panel.post("/snapshot/", {name: name}); });
      if (answer === null) return;
      store.sayOnTable("Снимок сохраняется: параметры читаются из ПЧ");
      answer.then(function (res) {
        if (Panel.isObject(res.data)) {
          var warnings = Array.isArray(res.data.warnings) ? res.data.warnings : [];
          var saved = "Снимок «" + name.trim() + "» сохранён";
          store.sayOnTable(warnings.length > 0 ? saved + "; " + warnings.join("; ") : saved, warnings.length > 0);
        } else {
          store.sayOnTable(String(res.data));
        }
        return store.loadTable();
      }).catch(function (err) {
        Panel.logFailure("/snapshot/", err);
        store.sayOnTable("Ошибка обращения к серверу");
      });
    },
    // The file is fetched here rather than by a link, so that the panel can
    // say which rows it lacks: those whose values were not read from the
    // drive are left out of it.
    exportFile: function (limited) {
      var store = Panel.store;
      if (this.disabled_export) return;
      var path = limited ? "/exportp/?limit=true" : "/exportp/";
      axios.get(Panel.serverURL + path, {responseType: "blob"}).then(function (res) {
        var m = /filename=(.+)$/.exec(res.headers["content-disposition"] || "");
        var name = m !== null ? m[1] : "export.csv";
        var link = document.createElement("a");
        link.href = URL.createObjectURL(res.data);
        link.download = name;
        document.body.appendChild(link);
        link.click();
        document.body.removeChild(link);
        setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
        var unread = res.headers["x-unread-codes"];
        if (!unread) {
          store.sayOnTable("Параметры сохранены в файл " + name);
          return;
        }
        var codes = unread.split(",").map(decodeURIComponent);
        var n = codes.length;
        var shown = n > 10 ? codes.slice(0, 10).join(", ") + ", …" : codes.join(", ");
        store.sayOnTable("Файл " + name + " неполон: в него не " + Panel.plural(n, "записан ", "записаны ", "записано ") +
                         Panel.pluralCount(n, "параметр", "параметра", "параметров") +
                         " без прочитанного из ПЧ значения: " + shown, true);
      }).catch(function (err) {
        Panel.logFailure(path, err);
        store.sayOnTable("Ошибка обращения к серверу");
      });
    },
    importFile: function (event) {
      var store = Panel.store;
      var input = event.target;
      this.file = input.files && input.files[0];
      if (!this.file) return;
      Panel.post("/importp/", this.file).then(function (res) {
        if (res.data === "ok") {
          store.loadTable();
          store.sayOnTable("Файл импортирован");
        } else {
          store.sayOnTable(res.data);
        }
      }).catch(function (err) {
        Panel.logFailure("/importp/", err);
        store.sayOnTable(String(err));
      });
      input.value = "";  // the same file may be chosen again
    },
    toggleGroup: function (i) {
      this.openGroup = this.openGroup === i ? -1 : i;
    },
    // "value-unknown": not known to be the drive's; "value-differs": not
    // the factory value.
    valueClass: function (p) {
      var m = Panel.store.markOf(p);
      if (m === null) return {};
      return {"value-unknown": !m.known, "value-differs": m.known && m.differs};
    },
    valueTitle: function (p) {
      var m = Panel.store.markOf(p);
      if (m === null) return null;
      if (!m.known) return "Значение не прочитано из ПЧ";
      if (m.differs) return "Отличается от заводского значения";
      return null;
    },
    showValue: function (p) {
      if (p.value === "" || p.value === undefined || p.value === null) return "-";
      var v = Number(p.value);
      // A failed single read leaves its error text in the cell.
      var text = isNaN(v) || typeof p.value === "boolean" ? String(p.value) : String(Panel.displayValue(v, p.decimal));
      return p.unit === "NULL" || p.unit === undefined ? text : text + p.unit;
    },
    openWrite: function (p) {
      if (!Panel.store.connected) return;
      Panel.store.editParam(p);
    },
    // The answer is the register's value as a number, or the error text of
    // a read that failed, which goes into the cell and the message line.
    readOne: function (p) {
      var store = Panel.store;
      if (!store.connected) return;
      var failed = function (why) {
        store.sayOnTable("Ошибка чтения из ПЧ параметра " + p.code + ": " + why);
      };
      Panel.get("/readreg/" + p.address).then(function (res) {
        store.setParamValue(p.address, res.data);
        if (typeof res.data === "number") {
          store.sayOnTable("Прочитан из ПЧ параметр " + p.code);
        } else {
          failed(res.data);
        }
        return store.loadMarks();
      }).catch(function (err) {
        Panel.logFailure("/readreg/", err);
        failed(String(err));
      });
    }
  }
});
