// The card "Шлюз Modbus TCP": where the gateway listens, whether it writes,
// its clients and what it answered, shown only when the configuration names
// an address; asked again every few seconds, since clients come and go.
"use strict";

Panel.component("gateway", {
  el: "#gateway",
  mixins: [Panel.statusCard("/gateway/")],
  computed: {
    // The exceptions answered, "код 10 — 2, код 11 — 1", or "" when none.
    exceptionsText: function () {
      var parts = [];
      var ex = this.state.exceptions || {};
      Object.keys(ex).forEach(function (code) { parts.push("код " + code + " — " + ex[code]); });
      return parts.join(", ");
    }
  },
  methods: {
    clientsText: function (n) {
      return Panel.pluralCount(n, "клиент", "клиента", "клиентов");
    },
    requestsText: function (n) {
      return Panel.pluralCount(n, "запрос", "запроса", "запросов");
    },
    // "2024-05-14T10:31:07.412+03:00" is shown as "2024-05-14 10:31:07".
    timeText: function (t) {
      var m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)/.exec(String(t));
      return m === null ? String(t) : m[1] + " " + m[2];
    }
  }
});
