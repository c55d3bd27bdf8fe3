// Card "Частота": the frequency set-point, written as the entered number
// times the descriptor's step, rounded to the register's unit; the server's
// answer shows under the button (a refusal, a maximum exceeded, a drive that
// did not answer).
"use strict";

Panel.component("setfreq", {
  el: "#setfreq",
  data: {
    title: "",
    address: 0,
    value: "",
    step: 1,
    max: 0,
    response: "",
    failed: false
  },
  computed: {
    maxValue: function () {
      return this.step ? this.max / this.step : 0;
    },
    // The field takes what the register can hold: hundredths at step 100.
    fieldStep: function () {
      return this.step ? 1 / this.step : 1;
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
      Panel.post("/freqconf/").then(function (res) {
        if (!Panel.isObject(res.data)) return;
        self.title = res.data.title;
        self.address = res.data.address;
        self.step = res.data.step;
        self.max = res.data.max;
      }).catch(function (err) {
        Panel.logFailure("/freqconf/", err);
      });
    },
    onlyDigitsAndPoint: function (event) {
      if (event.key && event.key.length === 1 && !/[0-9.]/.test(event.key)) event.preventDefault();
    },
    say: function (text, failed) {
      this.response = text;
      this.failed = failed;
    },
    set: function () {
      var self = this;
      var value = Panel.registerValue(this.value, 0, this.step);
      if (value === null) {
        this.say("Значение не является числом", true);
        return;
      }
      this.say("", false);
      Panel.post("/writereg/", {address: this.address, value: value}).then(function (res) {
        if (res.data === "ok") {
          self.say("Задание частоты записано в ПЧ", false);
        } else {
          self.say(String(res.data), true);
        }
        Panel.store.wrote();
      }, function (err) {
        Panel.logFailure("/writereg/", err);
        self.say("Ошибка обращения к серверу", true);
      });
    }
  }
});
