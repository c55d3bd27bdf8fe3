// Section "Сравнение": two parameter sets of the model compared row by row
// (the drive's last complete read, another drive's of the line, the factory
// values, a snapshot, or a register-table file), the list of snapshots, and the start of a restore
// from a snapshot or a file, whose plan the restore dialog shows. The list
// and the choices hold the snapshots of the model in force; those of other
// models (another table: most rows would not match) only behind a switch.
"use strict";

Panel.component("sets", {
  el: "#sets",
  data: {
    isShow: false,
    snapshots: [],
    allModels: false, // the snapshots of other models shown too
    a: "drive",
    b: "factory",
    file: null,       // the file chosen as the set "b"
    comparing: false,
    result: null,     // the last comparison
    message: ""       // an error text, or what an action did
  },
  computed: {
    showText: function () {
      return this.isShow ? "скрыть" : "показать";
    },
    shownSnapshots: function () {
      var type = Panel.store.type;
      if (this.allModels) return this.snapshots;
      return this.snapshots.filter(function (s) { return s.model === type; });
    },
    otherModels: function () {
      var type = Panel.store.type;
      return this.snapshots.filter(function (s) { return s.model !== type; }).length;
    },
    noneText: function () {
      return this.snapshots.length === 0 ? "Снимков нет" : "Снимков модели " + Panel.store.type + " нет";
    },
    // The other drives of the line of the current model, each by its last
    // complete read.
    otherDrives: function () {
      var type = Panel.store.type, current = Panel.store.slaveId;
      return Panel.store.lineDrives.filter(function (d) { return d.type === type && d.slave_id !== current; });
    },
    choicesA: function () {
      var self = this;
      return [
        {value: "drive", text: "ПЧ (последнее чтение)"},
        {value: "factory", text: "Заводские значения"}
      ].concat(this.otherDrives.map(function (d) {
        return {value: "drive:" + d.name, text: "Привод " + d.name + " (последнее чтение)"};
      })).concat(this.shownSnapshots.map(function (s) {
        return {value: "snapshot:" + s.id, text: self.snapshotText(s)};
      }));
    },
    choicesB: function () {
      return this.choicesA.concat([{value: "file", text: "Файл…"}]);
    },
    disabled_compare: function () {
      return this.comparing || (this.b === "file" && this.file === null);
    },
    // Planning reads the whole table from the drive.
    disabled_restore: function () {
      return Panel.store.devicesDisabled || Panel.store.longBusy;
    },
    counts: function () {
      var r = this.result;
      if (r === null) return "";
      return "Совпадает: " + r.same + ", различается: " + r.differ + ", только в наборе «" + this.setText(r.a) + "»: " + r.only_a +
        ", только в наборе «" + this.setText(r.b) + "»: " + r.only_b;
    }
  },
  watch: {
    // The file field is made anew whenever "Файл…" is chosen again.
    b: function () {
      this.file = null;
    },
    // A snapshot no longer listed (deleted, another model's) cannot stay chosen.
    choicesB: function (choices) {
      var values = choices.map(function (c) { return c.value; });
      if (values.indexOf(this.a) < 0) this.a = "drive";
      if (values.indexOf(this.b) < 0) this.b = "factory";
    }
  },
  created: function () {
    var self = this;
    // Every complete table read is kept as an automatic snapshot.
    Panel.store.$on("long-done", function () {
      if (self.isShow) self.loadSnapshots();
    });
  },
  methods: {
    toggleShow: function () {
      this.isShow = !this.isShow;
      if (this.isShow) this.loadSnapshots();
    },
    loadSnapshots: function () {
      var self = this;
      return Panel.get("/snapshots/").then(function (res) {
        if (Array.isArray(res.data)) {
          self.snapshots = res.data.filter(Panel.isObject);
        } else {
          self.snapshots = [];
          self.message = String(res.data);
        }
      }).catch(function (err) {
        Panel.logFailure("/snapshots/", err);
      });
    },
    timeText: function (t) {
      var m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(String(t));
      return m === null ? String(t) : m[1] + " " + m[2];
    },
    snapshotName: function (s) {
      return s.name === null || s.name === undefined ? "автоматический" : String(s.name);
    },
    snapshotText: function (s) {
      return "Снимок " + s.id + ": " + this.snapshotName(s) + ", " + this.timeText(s.time) + ", " + s.model;
    },
    // The name of a set as the comparison gives it: "drive", "factory",
    // "drive:NAME", "snapshot:ID" or a file's name.
    setText: function (spec) {
      spec = String(spec);
      if (spec === "drive") return "ПЧ";
      if (spec === "factory") return "заводские";
      if (spec.indexOf("drive:") === 0) return "привод " + spec.slice(6);
      var m = /^snapshot:(\d+)$/.exec(spec);
      return m === null ? spec : "снимок " + m[1];
    },
    valueText: function (v) {
      return v === null || v === undefined ? "—" : String(v);
    },
    chooseFile: function (event) {
      var input = event.target;
      this.file = (input.files && input.files[0]) || null;
    },
    compare: function () {
      var self = this;
      if (this.disabled_compare) return;
      var request;
      if (this.b === "file") {
        var form = new FormData();
        form.append("file", this.file, this.file.name);
        request = Panel.post("/compare/?a=" + encodeURIComponent(this.a), form);
      } else {
        request = Panel.get("/compare/?a=" + encodeURIComponent(this.a) + "&b=" + encodeURIComponent(this.b));
      }
      this.comparing = true;
      this.message = "";
      request.then(function (res) {
        if (Panel.isObject(res.data) && Array.isArray(res.data.rows)) {
          self.result = res.data;
        } else {
          self.result = null;
          self.message = String(res.data);
        }
      }).catch(function (err) {
        Panel.logFailure("/compare/", err);
        self.message = "Ошибка обращения к серверу";
      }).then(function () {
        self.comparing = false;
      });
    },
    deleteSnapshot: function (s) {
      var self = this;
      if (!confirm("Удалить снимок " + s.id + " (" + this.snapshotName(s) + ")?")) return;
      Panel.post("/snapshot/", {"delete": s.id}).then(function (res) {
        self.message = res.data === "ok" ? "Снимок " + s.id + " удалён" : String(res.data);
        return self.loadSnapshots();
      }).catch(function (err) {
        Panel.logFailure("/snapshot/", err);
      });
    },
    restoreSnapshot: function (s) {
      this.plan(function () { return Panel.post("/restoreplan/", {source: "snapshot:" + s.id}); });
    },
    restoreFile: function (event) {
      var input = event.target;
      var file = input.files && input.files[0];
      input.value = "";  // the same file may be chosen again
      if (!file) return;
      this.plan(function () {
        var form = new FormData();
        form.append("file", file, file.name);
        return Panel.post("/restoreplan/", form);
      });
    },
    // The plan reads the whole table first: a long operation. It changes
    // nothing on the drive; the dialog asks before anything is written.
    plan: function (request) {
      var self = this;
      var store = Panel.store;
      var answer = store.runLong("plan", request);
      if (answer === null) return;
      this.message = "Составляется план восстановления: параметры читаются из ПЧ";
      answer.then(function (res) {
        if (Panel.isObject(res.data) && Array.isArray(res.data.rows)) {
          self.message = "";
          store.showPlan(res.data);
        } else {
          self.message = String(res.data);
        }
        return store.loadTable();
      }).catch(function (err) {
        Panel.logFailure("/restoreplan/", err);
        self.message = "Ошибка обращения к серверу";
      });
    }
  }
});
