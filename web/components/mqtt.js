// The card "MQTT": how the link to the fleet's broker is, shown only when the
// configuration names a broker; asked again every few seconds, since the
// link comes and goes on its own.
"use strict";

Panel.component("mqtt", {
  el: "#mqtt",
  data: {
    state: {}  // the answer of /mqtt/
  },
  created: function () {
    var self = this;
    // After the page's own first requests: the first status answer.
    Panel.store.$once("type", function () {
      self.load().then(function () {
        if (self.state.enabled) setInterval(self.load, 5000);
      });
    });
  },
  methods: {
    load: function () {
      var self = this;
      return Panel.get("/mqtt/").then(function (res) {
        if (Panel.isObject(res.data)) self.state = res.data;
      }).catch(function (err) {
        Panel.logFailure("/mqtt/", err);
      });
    }
  }
});
