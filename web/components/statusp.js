// The banners at the top of the page: no server, and the emulated inverter.
// The status poll behind them is the store's.
"use strict";

Panel.component("statusp", {
  el: "#info",
  data: {
    noServerText: "Нет соединения с серверной частью программы. Возможно, необходимо перезапустить программу.",
    demoText: "Режим демонстрации."
  },
  computed: {
    isNoServer: function () {
      return Panel.store.noServer;
    },
    isDemo: function () {
      return Panel.store.demo;
    }
  }
});
