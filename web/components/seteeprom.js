// The switch "Запись в EEPROM", for the models that can write there. It
// starts off at every page load: the server's flag is not read back.
"use strict";

Panel.component("seteeprom", {
  el: "#seteeprom",
  data: {
    eeprom_enabled: false,
    response: ""
  },
  computed: {
    isShow: function () {
      return Panel.store.eepromShown;
    }
  },
  methods: {
    set: function () {
      var self = this;
      Panel.post("/seteeprom/", {eeprom_enabled: this.eeprom_enabled}).then(function (res) {
        self.response = res.data === "ok" ? "" : res.data;
      }).catch(function (err) {
        Panel.logFailure("/seteeprom/", err);
      });
    }
  }
});
