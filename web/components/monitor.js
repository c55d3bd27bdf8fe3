// Card "Мониторинг": the model's monitored values, polled while its button
// is on.
"use strict";

Panel.component("monitor", {
  el: "#monitor",
  mixins: [Panel.pollCard("monitor", "Запустить мониторинг", "Остановить мониторинг")],
  data: {
    result: null  // the last answer
  },
  computed: {
    entries: function () {
      if (this.result === Panel.TIMEOUT_TEXT) return [{name: "Ошибка соединения", value: "-"}];
      if (!Array.isArray(this.result)) return [];
      return this.result.filter(Panel.isObject).map(function (m) {
        var v = m.value;
        var missing = v === undefined || v === null || v === "" || typeof v === "boolean" || isNaN(Number(v));
        return {name: m.name, value: missing ? "-" : Panel.displayValue(Number(v), m.decimal)};
      });
    }
  },
  methods: {
    tick: function () {
      var self = this;
      Panel.get("/monitregs/").then(function (res) { self.result = res.data; }).catch(function (err) {
        Panel.logFailure("/monitregs/", err);
      });
    }
  }
});
