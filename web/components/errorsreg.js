// Card "Ошибки ПЧ": the decoded fault word and, for models that have one,
// the warning word, polled while its button is on.
"use strict";

Panel.component("errorsreg", {
  el: "#errorsreg",
  mixins: [Panel.pollCard("errorsreg", "Запустить опрос", "Остановить опрос")],
  data: {
    response: "Нет данных",
    response_warn: ""
  },
  methods: {
    isList: Array.isArray,
    nonEmpty: function (list) {
      return list.filter(function (s) { return s !== "" && s !== null && s !== undefined; });
    },
    tick: function () {
      var self = this;
      Panel.get("/errorsreg/").then(function (res) {
        if (!self.isRunning) return;
        if (!Array.isArray(res.data)) {
          self.response = res.data;
          return;
        }
        var faults = self.nonEmpty(res.data);
        self.response = faults.length > 0 ? faults : "Нет ошибок";
      }).catch(function (err) {
        Panel.logFailure("/errorsreg/", err);
        if (self.isRunning) self.response = "";
      });
      if (!Panel.store.warnRegExists) return;
      Panel.get("/warningsreg/").then(function (res) {
        if (!self.isRunning) return;
        if (!Array.isArray(res.data)) {
          self.response_warn = res.data;
          return;
        }
        var warnings = self.nonEmpty(res.data);
        self.response_warn = warnings.length > 0 ? warnings : "";
      }).catch(function (err) {
        Panel.logFailure("/warningsreg/", err);
        if (self.isRunning) self.response_warn = "";
      });
    },
    stopped: function () {
      this.response = "Нет данных";
      this.response_warn = "";
    }
  }
});
