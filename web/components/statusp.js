// The banners at the top of the page: no server, a panel open to the network
// without HTTPS or accounts, and the emulated inverter; then who is signed
// in. The status poll behind them is the store's.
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
    },
    warning: function () {
      var a = Panel.store.account;
      return a && a.warning ? a.warning : "";
    },
    accountName: function () {
      var a = Panel.store.account;
      return a && a.name ? a.name : "";
    },
    accountRole: function () {
      var a = Panel.store.account;
      return a ? a.role : "";
    }
  }
});
