// Card "Соединение": the serial settings in force, connect and disconnect,
// how the port is (closed, open, or failing, with the reason), whether the
// drive answers (with the error rate and the round trip of the link), and
// the inverter's slave ID. The link's own error texts are shown with their
// Russian words in front (Panel.explainError).
"use strict";

Panel.component("mbconf", {
  el: "#mbconfig",
  data: {
    btnEditText: "Редактировать",
    message: "",
    set_slave_id: 0
  },
  computed: {
    mb: function () {
      return Panel.store.line;
    },
    isShow: function () {
      return !Panel.store.editingLine;
    },
    isConnected: function () {
      return Panel.store.connected;
    },
    // The error of a port that failed the last transaction: the device is
    // gone, or its port refuses.
    portFault: function () {
      var s = Panel.store.linkStats;
      return this.isConnected && s !== null && typeof s.port_fault === "string" ? s.port_fault : "";
    },
    connectState: function () {
      if (!this.isConnected) return "Порт закрыт";
      return this.portFault !== "" ? "Порт недоступен" : "Порт открыт";
    },
    // Grey while closed, green while the device is there, red when it is gone.
    connectClass: function () {
      if (!this.isConnected) return "text-muted";
      return this.portFault !== "" ? "text-danger" : "text-success";
    },
    // Beside the port's state: why it failed, or why the last connect (or
    // the one at start) could not open it; a message of the card about a
    // connect has said that already.
    portReason: function () {
      var s = Panel.store.linkStats;
      if (this.portFault !== "") return Panel.explainError(this.portFault);
      if (this.isConnected || this.message !== "" || s === null || typeof s.open_error !== "string") return "";
      return Panel.explainError(s.open_error);
    },
    // From the link statistics, while connected: "проверка связи…" until
    // the drive has answered or failed a transaction; null in emulation,
    // where there is no link.
    health: function () {
      var s = Panel.store.linkStats;
      if (!this.isConnected || Panel.store.demo) return null;
      if (s === null || typeof s.answering !== "boolean") return {state: "checking", text: "проверка связи…", rate: ""};
      var text = "ПЧ отвечает";
      if (!s.answering) {
        text = "ПЧ не отвечает";
        // A failing port says why beside the port's state; "ПЧ не отвечает
        // (serial: timeout)" says it once.
        if (this.portFault === "" && Panel.isObject(s.last_error) && s.last_error.text) {
          var why = Panel.explainError(s.last_error.text);
          text = why.indexOf(text) === 0 ? why : text + ": " + why;
        }
      }
      var rate = "";
      if (s.requests > 0) {
        var errors = s.requests - s.ok;
        rate = "Ошибки: " + Math.round(errors * 1000 / s.requests) / 10 + " % (" + errors + " из " + s.requests + ")";
        if (Panel.isObject(s.rtt_ms) && s.rtt_ms.count > 0) rate += ", время ответа " + Math.round(s.rtt_ms.median) + " мс";
      }
      return {state: s.answering ? "answering" : "silent", text: text, rate: rate};
    },
    healthClass: function () {
      return {answering: "text-success", silent: "text-danger", checking: "text-muted"}[this.health.state];
    },
    btnConnectText: function () {
      return this.isConnected ? "Отключить" : "Подключить";
    },
    disabled_edit: function () {
      return Panel.store.settingsLocked;
    },
    editTitle: function () {
      return Panel.store.linkInUse ? "Настройки соединения меняются при закрытом порте: сначала нажмите «Отключить»" : null;
    },
    disabled_connect: function () {
      return Panel.store.noServer;
    },
    portText: function () {
      return String(this.mb.port === undefined ? "" : this.mb.port).replace("\\\\.\\", "");
    }
  },
  watch: {
    mb: function (mb) {
      this.set_slave_id = mb.slave_id;
    }
  },
  methods: {
    // The device controls work at once; the next status poll puts them
    // right if the link did not open.
    connect: function () {
      var self = this;
      var store = Panel.store;
      store.setLink("opening");
      return Panel.get("/connect/").then(function (res) {
        if (res.data === "ok") {
          store.setLink("open");
          self.message = "";
        } else {
          self.message = "Ошибка соединения: " + Panel.explainError(res.data);
        }
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      });
    },
    disconnect: function () {
      var store = Panel.store;
      store.setLink("closing");
      return Panel.get("/disconnect/").then(function () {
        store.setLink("closed");
      }).catch(function (err) {
        Panel.logFailure("/disconnect/", err);
      });
    },
    toggleConnect: function () {
      if (this.isConnected) this.disconnect(); else this.connect();
    },
    edit: function () {
      Panel.store.editLine(true);
    },
    // The settings in force with the new slave ID, saved; then the link
    // closed and opened again with them, each step after the one before.
    setSlaveIdAndConnect: function () {
      var self = this;
      var id = Number(this.set_slave_id);
      if (String(this.set_slave_id).trim() === "" || !(id >= 0 && id <= 247 && Math.floor(id) === id)) {
        this.message = "ID ПЧ должен быть целым числом от 0 до 247";
        return;
      }
      this.message = "";
      var mb = JSON.parse(JSON.stringify(this.mb));
      mb.slave_id = id;
      Panel.post("/setmbconfig/", mb).then(function () {
        return Panel.get("/disconnect/");
      }).then(function () {
        return self.connect();
      }).then(function () {
        Panel.store.reloadLine();
      }).catch(function (err) {
        Panel.logFailure("/setmbconfig/", err);
      });
    }
  }
});
