// Card "Диагностика связи": the doctor's checks, and the bus scan with its
// progress, its cancel and the drives it found, each of which can be taken
// as the connection's settings or added to the line's list of drives.
"use strict";

Panel.component("doctor", {
  el: "#doctor",
  data: {
    checks: [],
    checking: false,
    scanning: false,
    progress: "",
    found: null,
    message: ""
  },
  methods: {
    levelClass: function (status) {
      return status === "ok" ? "text-success" : status === "warning" ? "text-warning" : "text-danger";
    },
    levelText: function (status) {
      return status === "ok" ? "ок" : status === "warning" ? "внимание" : "ошибка";
    },
    diagnose: function () {
      var self = this;
      this.checking = true;
      this.message = "";
      return Panel.get("/doctor/").then(function (res) {
        self.checks = Panel.isObject(res.data) && res.data.checks ? res.data.checks : [];
        if (!Panel.isObject(res.data)) self.message = String(res.data);
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      }).then(function () {
        self.checking = false;
      });
    },
    // The scan's POST answers "ok" as soon as it has begun (or why it
    // cannot); its progress comes from "/progress/", and "/scan/" says
    // "running" until its result is there.
    scan: function () {
      var self = this;
      this.scanning = true;
      this.message = "";
      this.found = null;
      var timer = null;
      var finish = function () {
        clearInterval(timer);
        self.scanning = false;
        self.progress = "";
        Panel.store.reloadLine();
      };
      var poll = function () {
        Panel.get("/progress/").then(function (res) {
          var p = res.data;
          if (Panel.isObject(p) && p.op === "scan") self.progress = p.done + " из " + p.total;
        }).catch(function () {});
        return Panel.get("/scan/").then(function (res) {
          var r = res.data;
          if (!self.scanning || !Panel.isObject(r) || r.running === true) return;
          if (r.error) self.message = String(r.error);
          self.found = Array.isArray(r.found) ? r.found : null;
          if (r.cancelled) self.message = "Поиск отменён";
          finish();
        }).catch(function (err) {
          if (!self.scanning) return;
          self.message = "Ошибка: " + err;
          finish();
        });
      };
      return Panel.post("/scan/", {}).then(function (res) {
        if (res.data !== "ok") {
          self.message = String(res.data);
          finish();
          return;
        }
        timer = setInterval(poll, 500);
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
        finish();
      });
    },
    // The models a drive's answers fit best; several when its answers
    // cannot tell them apart.
    modelsText: function (d) {
      if (!Array.isArray(d.models) || d.models.length === 0) return "";
      if (d.models.length === 1) return "; модель: " + d.models[0];
      return "; модели (ответы их не различают): " + d.models.join(", ");
    },
    cancel: function () {
      return Panel.post("/cancel/", {});
    },
    // A drive heard at the line's own speed and parity can join the line's
    // list beside the drives already on it.
    canAdd: function (d) {
      var line = Panel.store.line;
      return Panel.isObject(line) && d.baud_rate === line.baud_rate && d.parity === line.parity;
    },
    add: function (d) {
      Panel.store.addDrive(d);
    },
    // The drive's settings and slave ID saved as the connection's, then the
    // link opened again with them. The checks shown were made with the old
    // settings: they go, so that none is read as the new link's.
    use: function (d) {
      var self = this;
      var mb = JSON.parse(JSON.stringify(Panel.store.line));
      mb.baud_rate = d.baud_rate;
      mb.parity = d.parity;
      mb.slave_id = d.slave_id;
      return Panel.post("/setmbconfig/", mb).then(function () {
        self.checks = [];
        return Panel.get("/disconnect/");
      }).then(function () {
        return Panel.get("/connect/");
      }).then(function (res) {
        self.message = res.data === "ok" ? "" : "Ошибка соединения: " + res.data;
        Panel.store.reloadLine();
      }).catch(function (err) {
        Panel.logFailure("/setmbconfig/", err);
      });
    }
  }
});
