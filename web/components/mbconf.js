// Card "Соединение": the serial settings in force, connect and disconnect,
// whether the drive answers (with the error rate and the round trip of the
// link), and the inverter's slave ID.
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
    connectState: function () {
      return this.isConnected ? "Порт открыт" : "Порт закрыт";
    },
    // From the link statistics: null while not connected or before the
    // first transaction (and in emulation, where there is no link).
    health: function () {
      var s = Panel.store.linkStats;
      if (!this.isConnected || s === null || typeof s.answering !== "boolean") return null;
      var text = "ПЧ отвечает";
      if (!s.answering) {
        text = "ПЧ не отвечает";
        if (Panel.isObject(s.last_error) && s.last_error.text) text += ": " + s.last_error.text;
      }
      var rate = "";
      if (s.requests > 0) {
        var errors = s.requests - s.ok;
        rate = "Ошибки: " + Math.round(errors * 1000 / s.requests) / 10 + " % (" + errors + " из " + s.requests + ")";
        if (Panel.isObject(s.rtt_ms) && s.rtt_ms.count > 0) rate += ", время ответа " + Math.round(s.rtt_ms.median) + " мс";
      }
      return {answering: s.answering, text: text, rate: rate};
    },
    btnConnectText: function () {
      return this.isConnected ? "Отключить" : "Подключить";
    },
    disabled_edit: function () {
      return Panel.store.settingsLocked;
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
          self.message = "Ошибка соединения";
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
