// Card "Управление": one button per command of the model's descriptor, in
// ascending order of the command value.
"use strict";

Panel.component("operation", {
  el: "#operation",
  data: {
    address: 0,
    commands: {},
    response: ""
  },
  computed: {
    sortedCommands: function () {
      var commands = this.commands;
      return Object.keys(commands).map(function (k) {
        return {value: Number(k), caption: commands[k]};
      }).sort(function (a, b) { return a.value - b.value; });
    },
    disabled: function () {
      return Panel.store.devicesDisabled;
    }
  },
  created: function () {
    Panel.store.$on("descriptors", this.load);
  },
  methods: {
    load: function () {
      var self = this;
      Panel.post("/operations/").then(function (res) {
        if (!Panel.isObject(res.data)) return;
        self.address = res.data.address;
        self.commands = Panel.isObject(res.data.bytes) ? res.data.bytes : {};
      }).catch(function (err) {
        Panel.logFailure("/operations/", err);
      });
    },
    send: function (value) {
      var self = this;
      Panel.post("/writereg/", {address: this.address, value: value}).then(function (res) {
        var answer = Panel.writeAnswer(res.data);
        self.response = answer.ok ? answer.note : String(res.data);
        Panel.store.wrote();
      }).catch(function (err) {
        Panel.logFailure("/writereg/", err);
      });
    }
  }
});
