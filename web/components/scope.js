// Section "Осциллограф": a trace of a few registers of one drive, started
// on a condition ("/trace/"): the settings, start and cancel (the engineer's),
// the state as it goes, the capture drawn with its trigger marked once it is
// done, and the kept record's CSV download.
"use strict";

(function () {
  var pollMs = 500;
  var timer = null;

  Panel.component("scope", {
    el: "#scope",
    data: {
      isShow: false,
      drive: "",         // "" the current drive
      registers: "4097",
      periodMs: 100,
      address: "4097",
      op: "above",
      value: "0",
      preS: 1,
      postS: 1,
      trace: null,       // the last answer of "/trace/"
      message: "",
      ops: [
        {value: "above", text: "выше"},
        {value: "below", text: "ниже"},
        {value: "rises", text: "растёт через"},
        {value: "falls", text: "падает через"},
        {value: "bit_set", text: "бит установлен"},
        {value: "bit_clear", text: "бит сброшен"},
        {value: "fault", text: "авария ПЧ"}
      ],
      stateTexts: {
        idle: "не запущен",
        waiting: "ожидание условия",
        triggered: "условие выполнено, идёт запись",
        done: "запись завершена",
        cancelled: "запись отменена"
      }
    },
    computed: {
      showText: function () {
        return this.isShow ? "скрыть" : "показать";
      },
      running: function () {
        return this.trace !== null && (this.trace.state === "waiting" || this.trace.state === "triggered");
      },
      drives: function () {
        return Panel.store.lineListed ? Panel.store.lineDrives : [];
      },
      stateText: function () {
        if (this.trace === null) return "";
        var text = this.stateTexts[this.trace.state] || String(this.trace.state);
        var n = Array.isArray(this.trace.samples) ? this.trace.samples.length : 0;
        if (this.trace.state !== "idle") text += ", " + Panel.pluralCount(n, "отсчёт", "отсчёта", "отсчётов");
        return text;
      },
      periodText: function () {
        var p = this.trace === null ? null : this.trace.period_ms;
        return typeof p === "number" ? "период " + (Math.round(p * 10) / 10) + " мс" : "";
      },
      // The kept record's samples; nothing before it is kept.
      csvURL: function () {
        var id = this.trace === null ? null : this.trace.id;
        return typeof id === "number" ? Panel.serverURL + "/fault/?id=" + id + "&format=csv" : "";
      },
      valueShown: function () {
        return this.op !== "fault";
      },
      startDisabled: function () {
        return this.running || Panel.store.devicesDisabled;
      }
    },
    methods: {
      toggleShow: function () {
        this.isShow = !this.isShow;
        if (this.isShow) this.load();
      },
      // Asks for the trace's state; while one runs, again every pollMs.
      load: function () {
        var self = this;
        clearTimeout(timer);
        return Panel.get("/trace/").then(function (res) {
          if (!Panel.isObject(res.data)) return;
          var was = self.trace === null ? "" : self.trace.state;
          self.trace = res.data;
          if (self.running) {
            timer = setTimeout(function () { self.load(); }, pollMs);
          } else if (self.trace.state === "done" && (was !== "done" || !recordCharts["scope-chart"])) {
            self.$nextTick(function () { self.draw(); });
          }
        }).catch(function (err) {
          Panel.logFailure("/trace/", err);
        });
      },
      draw: function () {
        var trace = this.trace;
        return loadChartLibrary().then(function () {
          drawRecordChart("scope-chart", trace, "условие");
        }).catch(function (err) {
          Panel.logFailure("осциллограф", err);
        });
      },
      // The body of the start request from the form; a text when a field
      // is not a number (the server checks the ranges).
      request: function () {
        var regs = String(this.registers).split(/[\s,;]+/).filter(function (t) { return t !== ""; });
        var body = {
          registers: regs.map(Number),
          period_ms: Number(this.periodMs),
          trigger: {op: this.op},
          pre_s: Number(this.preS),
          post_s: Number(this.postS)
        };
        if (this.drive !== "") body.drive = this.drive;
        if (this.op !== "fault") {
          body.trigger.address = Number(this.address);
          body.trigger.value = Number(String(this.value).replace(",", "."));
        }
        var bad = body.registers.some(isNaN) || isNaN(body.period_ms) || isNaN(body.pre_s) || isNaN(body.post_s) ||
          (this.op !== "fault" && (String(this.address).trim() === "" || isNaN(body.trigger.address) ||
                                   String(this.value).trim() === "" || isNaN(body.trigger.value)));
        return bad ? "Проверьте поля: нужны числа" : body;
      },
      start: function () {
        var self = this;
        var body = this.request();
        if (typeof body === "string") {
          this.message = body;
          return;
        }
        this.message = "";
        return Panel.post("/trace/", body).then(function (res) {
          if (Panel.isObject(res.data)) self.trace = res.data;
          self.load();
        }).catch(function (err) {
          Panel.logFailure("/trace/", err);
          self.message = err.response ? Panel.sentence(String(err.response.data)) : "Ошибка обращения к серверу";
        });
      },
      cancel: function () {
        var self = this;
        return Panel.post("/cancel/", {}).then(function () { self.load(); }).catch(function (err) {
          Panel.logFailure("/cancel/", err);
        });
      }
    }
  });
})();
