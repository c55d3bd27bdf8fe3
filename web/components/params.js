// The parameter table and its toolbar: reading and writing the whole table,
// import and export, and the clicks on a row that read one parameter or open
// the write dialog for it.
"use strict";

Panel.component("params", {
  el: "#params",
  data: {
    writing: false,  // "Записать в ПЧ" is under way
    file: null,      // the chosen import file
    openGroup: 0,
    serverURL: Panel.serverURL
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
    isSpinner: function () {
      return Panel.store.tableBusy || this.writing;
    },
    disabled_read: function () {
      return Panel.store.readDisabled;
    },
    disabled_write: function () {
      return Panel.store.devicesDisabled || this.writing;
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
    readParams: function () {
      var store = Panel.store;
      store.setTableReading(true);  // stops the card polls; the chart's goes on
      store.sayOnTable("Параметры читаются из ПЧ");
      Panel.get("/readregs/").then(function (res) {
        if (res.data === "ok") {
          store.sayOnTable("Параметры прочитаны из ПЧ");
          return store.loadTable();
        }
        store.sayOnTable(res.data);
      }).catch(function (err) {
        Panel.logFailure("/readregs/", err);
        store.sayOnTable("Ошибка обращения к серверу");
      }).then(function () {
        store.setTableReading(false);
      });
    },
    writeParams: function () {
      var self = this;
      var store = Panel.store;
      if (!confirm("Значения текущих параметров ПЧ будут стёрты. Подтверждаете запись параметров в ПЧ? ")) return;
      this.writing = true;
      store.sayOnTable("Параметры записываются в ПЧ");
      Panel.get("/writeregs/").then(function () {
        self.writing = false;
        store.sayOnTable("Параметры записаны в ПЧ");
        store.loadTable();  // shows its own spinner while it is out
      }).catch(function (err) {
        Panel.logFailure("/writeregs/", err);
        self.writing = false;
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
      }).catch(function (err) {
        Panel.logFailure("/readreg/", err);
        failed(String(err));
      });
    }
  }
});
