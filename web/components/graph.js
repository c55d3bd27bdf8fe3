// Region "График": samples one or two registers every period and appends
// the values to the chart that graph.js draws (`chart`, `series1`,
// `series2`). Sampling goes on while the link is closed or the table is
// read; only its start button follows the device controls.
"use strict";

Panel.component("graph", {
  el: "#graph",
  data: {
    isShow: false,
    showText: "показать",
    monitorInterval: 1000,
    address1: "",
    address2: "",
    comma1: 0,
    comma2: 0,
    color1: "",
    color2: "",
    result: {},  // the last answer per address
    isMonitor: false,
    btnText: "Запустить опрос",
    disabled_param1: false,
    timer: null
  },
  computed: {
    disabled_button: function () {
      return Panel.store.chartDisabled;
    }
  },
  methods: {
    toggleShow: function () {
      var self = this;
      this.isShow = !this.isShow;
      this.showText = this.isShow ? "cкрыть" : "показать";
      // The chart's library comes the first time the section is shown:
      // sampling started before it arrived gets its series named once the
      // chart is drawn, or the export would leave their columns out.
      if (this.isShow) {
        loadChart().then(function () {
          if (self.isMonitor) self.nameSeries();
        }).catch(function (err) { Panel.logFailure("график", err); });
      }
    },
    nameSeries: function () {
      if (window.series1) {
        this.color1 = series1.stroke.hex;
        series1.name = this.address1 === "" ? "" : "Регистр " + this.address1;
      }
      if (window.series2) {
        this.color2 = series2.stroke.hex;
        series2.name = this.address2 === "" ? "" : "Регистр " + this.address2;
      }
    },
    start: function () {
      var self = this;
      if (this.address1 === "" && this.address2 === "") return;
      if (!this.isMonitor && !(Number(this.monitorInterval) >= 300)) return;  // the field shows the bound
      this.isMonitor = !this.isMonitor;
      if (this.isMonitor) {
        clearInterval(this.timer);
        this.btnText = "Остановить опрос";
        this.disabled_param1 = true;
        this.result = {};
        this.timer = setInterval(function () { self.tick(); }, Number(this.monitorInterval));
      } else {
        clearInterval(this.timer);
        this.timer = null;
        this.btnText = "Запустить опрос";
        this.disabled_param1 = false;
      }
      this.nameSeries();
    },
    reset: function () {
      if (window.chart) chart.data = [];
    },
    request: function (address) {
      var result = this.result;
      Panel.get("/readreg/" + address).then(function (res) {
        result[address] = typeof res.data === "number" ? res.data : null;
      }).catch(function (err) {
        Panel.logFailure("/readreg/", err);
        result[address] = null;
      });
    },
    valueOf: function (address, comma) {
      if (address === "" || !(address in this.result)) return undefined;
      var raw = this.result[address];
      if (raw === null) return undefined;
      return Panel.displayValue(raw, comma);
    },
    // A point carries the answers that arrived before the tick: the tick's
    // own requests are still out.
    tick: function () {
      var now = Date.now();
      if (this.address1 !== "") this.request(this.address1);
      if (this.address2 !== "") this.request(this.address2);
      var v1 = this.valueOf(this.address1, this.comma1);
      var v2 = this.valueOf(this.address2, this.comma2);
      if (v1 === undefined && v2 === undefined) return;
      var point = {date1: now, date2: now};
      if (v1 !== undefined) point.value1 = v1;
      if (v2 !== undefined) point.value2 = v2;
      if (window.chart) addPoint(point);
    }
  }
});
