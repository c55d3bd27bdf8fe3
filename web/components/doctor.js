// Card "Диагностика связи": the doctor's checks, and the bus scan with its
// progress, its cancel and the drives it found, each of which can be taken
// as the connection's settings.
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
    // The scan answers when it ends; its progress comes from "/progress/"
    // meanwhile.
    scan: function () {
      var self = this;
      this.scanning = true;
      this.message = "";
      this.found = null;
      var timer = setInterval(function () {
        Panel.get("/progress/").then(function (res) {
          var p = res.data;
          if (Panel.isObject(p) && p.op === "scan") self.progress = p.done + " из " + p.total;
        }).catch(function () {});
      }, 500);
      return Panel.post("/scan/", {}).then(function (res) {
        if (Panel.isObject(res.data)) {
          self.found = res.data.found;
          if (res.data.cancelled) self.message = "поиск отменён";
        } else {
          self.message = String(res.data);
        }
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      }).then(function () {
        clearInterval(timer);
        self.scanning = false;
        self.progress = "";
        Panel.store.reloadLine();
      });
    },
    cancel: function () {
      return Panel.post("/cancel/", {});
    },
    // The drive's settings and slave ID saved as the connection's, then the
    // link opened again with them.
    use: function (d) {
      var self = this;
      var mb = JSON.parse(JSON.stringify(Panel.store.line));
      mb.baud_rate = d.baud_rate;
      mb.parity = d.parity;
      mb.slave_id = d.slave_id;
      return Panel.post("/setmbconfig/", mb).then(function () {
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
