// Card "Частота": the frequency set-point, written as the entered number
// times the descriptor's step.
"use strict";

Panel.component("setfreq", {
  el: "#setfreq",
  data: {
    title: "",
    address: 0,
    value: "",
    step: 1,
    max: 0
  },
  computed: {
    maxValue: function () {
      return this.step ? this.max / this.step : 0;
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
    set: function () {
      Panel.post("/writereg/", {address: this.address, value: Number(this.value) * this.step}).then(function () {
        Panel.store.wrote();
      }, function (err) {
        Panel.logFailure("/writereg/", err);
      });
    }
  }
});
