// Card "Состояние ПЧ": the decoded status word, polled while its button is on.
"use strict";

Panel.component("statusreg", {
  el: "#statusreg",
  mixins: [Panel.pollCard("statusreg", "Запустить опрос", "Остановить опрос")],
  data: {
    response: "Нет данных"
  },
  methods: {
    isList: Array.isArray,
    tick: function () {
      var self = this;
      Panel.get("/statusreg/").then(function (res) {
        if (self.isRunning) self.response = res.data;
      }).catch(function (err) {
        Panel.logFailure("/statusreg/", err);
      });
    },
    stopped: function () {
      this.response = "Нет данных";
    }
  }
});
