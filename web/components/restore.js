// The restore dialog: a plan as the server made it (the rows to write with
// the drive's value and the target, the rows it refuses with the reason, the
// count of the rest), and nothing written until "Записать N параметров".
// The restore then writes the planned rows alone; its summary stays in the
// dialog and goes to the table's message line.
"use strict";

Panel.component("restore", {
  el: "#restore",
  data: {
    plan: null,
    summary: "",
    failed: false,  // the summary is an error text, or counts errors
    started: false  // the plan was confirmed: it cannot be run twice
  },
  computed: {
    toWrite: function () {
      return this.rows("write");
    },
    refused: function () {
      return this.rows("refused");
    },
    confirmText: function () {
      return "Записать " + Panel.pluralCount(this.plan === null ? 0 : this.plan.write, "параметр", "параметра", "параметров");
    },
    disabled_confirm: function () {
      return this.plan === null || this.started || !(this.plan.write > 0) || Panel.store.devicesDisabled || Panel.store.longBusy;
    },
    sourceText: function () {
      if (this.plan === null) return "";
      var m = /^snapshot:(\d+)$/.exec(String(this.plan.source));
      return m === null ? String(this.plan.source) : "снимок " + m[1];
    },
    running: function () {
      return Panel.store.longOp === "restore";
    }
  },
  created: function () {
    Panel.store.$on("plan", this.open);
  },
  methods: {
    rows: function (action) {
      if (this.plan === null || !Array.isArray(this.plan.rows)) return [];
      return this.plan.rows.filter(function (r) { return Panel.isObject(r) && r.action === action; });
    },
    valueText: function (v) {
      return v === null || v === undefined || v === "" ? "—" : String(v);
    },
    open: function (plan) {
      this.plan = plan;
      this.summary = "";
      this.failed = false;
      this.started = false;
      $("#restore-modal").modal("show");
    },
    close: function () {
      if (this.running) return;  // "Отменить" stops a restore; closing would hide it
      $("#restore-modal").modal("hide");
    },
    confirm: function () {
      var self = this;
      var store = Panel.store;
      if (this.disabled_confirm) return;
      var id = this.plan.id;
      var answer = store.runLong("restore", function () { return Panel.post("/restore/", {plan: id}); });
      if (answer === null) return;
      this.started = true;
      answer.then(function (res) {
        var text = String(res.data);
        self.summary = text;
        self.failed = !/^записано \d+, без изменений \d+, пропущено \d+, ошибок 0$/.test(Panel.writeAnswer(text).text);
        store.sayOnTable("Восстановление: " + text);
      }).catch(function (err) {
        Panel.logFailure("/restore/", err);
        self.summary = "Ошибка обращения к серверу";
        self.failed = true;
      }).then(function () {
        store.wrote();
        store.loadTable();
      });
    }
  }
});
