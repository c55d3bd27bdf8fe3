// Section "Журнал записи": the newest writes to the drive from the audit
// trail, newest first, fetched when the section is opened and again after
// every write the panel makes while it is open, values in the display units
// of the current model's table; and the whole trail as a CSV download.
"use strict";

Panel.component("journal", {
  el: "#journal",
  data: {
    isShow: false,
    records: [],
    error: "",     // the server's text in place of the list
    loaded: false, // a list (or its error) has arrived since the section opened
    csvURL: Panel.serverURL + "/audit/?format=csv&limit=" + Panel.auditKept
  },
  computed: {
    showText: function () {
      return this.isShow ? "скрыть" : "показать";
    }
  },
  created: function () {
    var self = this;
    Panel.store.$on("written", function () {
      if (self.isShow) self.load();
    });
    Panel.store.$on("long-done", function (op) {
      if (self.isShow && (op === "write" || op === "restore")) self.load();
    });
  },
  methods: {
    toggleShow: function () {
      this.isShow = !this.isShow;
      if (this.isShow) this.load();
    },
    load: function () {
      var self = this;
      Panel.get("/audit/?limit=" + Panel.auditShown).then(function (res) {
        if (Array.isArray(res.data)) {
          self.records = res.data.filter(Panel.isObject);
          self.error = "";
        } else {
          self.records = [];
          self.error = String(res.data);
        }
        self.loaded = true;
      }).catch(function (err) {
        Panel.logFailure("/audit/", err);
        self.error = "Ошибка обращения к серверу";
        self.loaded = true;
      });
    },
    // "2024-05-14T10:31:07.412+03:00" is shown as "2024-05-14 10:31:07".
    timeText: function (t) {
      var m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(String(t));
      return m === null ? String(t) : m[1] + " " + m[2];
    },
    sourceText: function (r) {
      var who = r.source === "web" ? "панель" : r.source === "console" ? "консоль" : r.source === "mqtt" ? "MQTT" :
        r.source === "gateway" ? "шлюз Modbus TCP" : String(r.source);
      if (r.user) who += ", " + r.user;
      if (r.remote) who += ", " + r.remote;
      return who;
    },
    hasCode: function (r) {
      return r.code !== null && r.code !== undefined;
    },
    // The row of the record's parameter in the current model's table, or
    // null: the record of a command, of the set-point or of another model.
    rowOf: function (r) {
      return this.hasCode(r) && r.model === Panel.store.type ? Panel.store.paramByCode(r.code) : null;
    },
    // A value of the record in the display units of its parameter; where
    // there is no row to take them from, the register value.
    valueText: function (r, v) {
      if (v === null || v === undefined) return "—";
      var row = this.rowOf(r);
      return row === null ? String(v) : Panel.valueText(v, row);
    },
    valueTitle: function (r) {
      return this.hasCode(r) && this.rowOf(r) === null ? "Значение регистра" : null;
    },
    resultText: function (r) {
      return r.result === "ok" ? "успешно" : String(r.result);
    },
    isOk: function (r) {
      return r.result === "ok";
    }
  }
});
