// Section "История аварий": the faults the drives had, newest first, from
// "/faults/", asked again every few seconds while the section is open; a
// click on one draws the seconds around it from "/fault/?id=N" (every
// monitored value and the status word, the fault's moment marked) and
// offers them as a CSV download.
"use strict";

(function () {
  var refreshMs = 10000;
  var timer = null;

  Panel.component("faults", {
    el: "#faults",
    data: {
      isShow: false,
      records: [],
      error: "",      // the server's text in place of the list
      loaded: false,  // a list (or its error) has arrived since the section opened
      chosen: null,   // the record drawn: its list entry
      chartError: ""
    },
    computed: {
      showText: function () {
        return this.isShow ? "скрыть" : "показать";
      },
      csvURL: function () {
        return this.chosen === null ? "" : Panel.serverURL + "/fault/?id=" + this.chosen.id + "&format=csv";
      }
    },
    methods: {
      toggleShow: function () {
        var self = this;
        this.isShow = !this.isShow;
        clearInterval(timer);
        timer = null;
        if (!this.isShow) return;
        this.load();
        timer = setInterval(function () { self.load(); }, refreshMs);
      },
      load: function () {
        var self = this;
        return Panel.get("/faults/?kind=fault").then(function (res) {
          self.records = Array.isArray(res.data) ? res.data.filter(Panel.isObject) : [];
          self.error = "";
          self.loaded = true;
        }).catch(function (err) {
          Panel.logFailure("/faults/", err);
          self.error = err.response ? String(err.response.data) : "Ошибка обращения к серверу";
          self.loaded = true;
        });
      },
      choose: function (r) {
        var self = this;
        this.chosen = r;
        this.chartError = "";
        return Promise.all([Panel.get("/fault/?id=" + r.id), loadChartLibrary()]).then(function (got) {
          if (self.chosen !== r) return;  // another was chosen meanwhile
          drawRecordChart("fault-chart", got[0].data, "авария");
        }).catch(function (err) {
          Panel.logFailure("/fault/", err);
          self.chartError = err.response ? String(err.response.data) : "Ошибка обращения к серверу";
        });
      },
      timeText: function (t) {
        return Panel.timeText(t);
      },
      clearedText: function (r) {
        return r.cleared ? Panel.timeText(r.cleared) : "не сброшена";
      }
    }
  });
})();
