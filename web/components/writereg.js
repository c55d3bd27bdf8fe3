// The dialog "Запись параметра в ПЧ": one parameter's value typed in display
// units, written as the raw register value and read back into the table.
// Its limits, the value read back and a refusal for the limits show in
// display units with the unit; a limit that names another parameter shows
// that parameter's value, read from the drive when the dialog opens, since
// the server checks against it so. A write the server refuses or the drive
// does not keep stays a failure in the dialog and on the table's message
// line.
"use strict";

Panel.component("writereg", {
  el: "#writereg",
  data: {
    code: "",
    name: "",
    range: "",
    address: 0,
    value: 0,
    decimal: 0,
    min: "",
    max: "",
    row: {},          // the table row: its decimals, unit and limits
    limitValues: {},  // by the lower-cased code a limit names: that parameter's value as shown, once read
    valueShow: "",
    response: "",
    response_reg: "",
    opened: 0  // counts openings, to tell a late answer from a current one
  },
  computed: {
    disabled: function () {
      return Panel.store.devicesDisabled;
    },
    unit: function () {
      return Panel.unitOf(this.row);
    },
    minText: function () {
      return this.limitText(this.min);
    },
    maxText: function () {
      return this.limitText(this.max);
    }
  },
  created: function () {
    Panel.store.$on("edit-param", this.open);
  },
  methods: {
    open: function (p) {
      this.opened++;
      this.code = p.code;
      this.name = p.name;
      this.range = p.range;
      this.address = p.address;
      this.value = p.value;
      this.decimal = p.decimal;
      this.min = p.min;
      this.max = p.max;
      this.row = p;
      this.limitValues = {};
      this.response = "";
      this.response_reg = "";
      var v = Number(p.value);
      this.valueShow = p.value === "" || isNaN(v) ? "" : String(Panel.displayValue(v, p.decimal));
      this.readLimits();
      $("#writereg-modal").modal("show");
    },
    close: function () {
      this.opened++;
      this.response_reg = "";
      $("#writereg-modal").modal("hide");
    },
    // The code a limit names ("F0.12"; the server takes a limit that
    // begins with "f" or "p" so), or null for a number.
    limitCode: function (limit) {
      var text = String(limit).trim();
      return /^[fp]/i.test(text) ? text : null;
    },
    // "0.00 Гц"; "F0.12 = 50.00 Гц" once F0.12 is read, "F0.12" until then.
    limitText: function (limit) {
      var code = this.limitCode(limit);
      if (code === null) return Panel.withUnit(String(limit), this.row);
      var v = this.limitValues[code.toLowerCase()];
      return v === undefined ? code : code + " = " + v;
    },
    // Reads the parameters the limits name; each value read goes into the
    // table as a click on its cell would put it there.
    readLimits: function () {
      var self = this;
      var store = Panel.store;
      var opened = this.opened;
      [this.min, this.max].forEach(function (limit) {
        var code = self.limitCode(limit);
        var row = code === null ? null : store.paramByCode(code);
        if (row === null) return;
        Panel.get("/readreg/" + row.address).then(function (res) {
          if (typeof res.data !== "number") return;
          store.setParamValue(row.address, res.data);
          store.loadMarks();
          if (self.opened === opened) self.$set(self.limitValues, code.toLowerCase(), Panel.valueText(res.data, row));
        }).catch(function (err) {
          Panel.logFailure("/readreg/", err);
        });
      });
    },
    // The server's refusal for the limits ("значение параметра F0.08 (6000)
    // больше доступного максимума F0.12 (5000)", register values compared as
    // they are) told in the row's display units, the server's text after it
    // in brackets; any other answer as it is.
    answerText: function (text, row) {
      var m = /^значение параметра .+ \((-?\d+)\) (меньше доступного минимума|больше доступного максимума) (.*) \((-?\d+)\)$/.exec(text);
      if (m === null) return text;
      var shown = function (n) { return Panel.withUnit(Panel.scaledText(Number(n), row.decimal), row); };
      var code = this.limitCode(m[3]);
      var limit = (code === null ? "" : code + " = ") + shown(m[4]);
      var below = m[2] === "меньше доступного минимума";
      return "Значение " + shown(m[1]) + (below ? " меньше минимума " : " больше максимума ") + limit + " (" + text + ")";
    },
    onlyNumberKeys: function (event) {
      if (event.key && event.key.length === 1 && !/[0-9.,-]/.test(event.key)) event.preventDefault();
    },
    write: function () {
      var self = this;
      var store = Panel.store;
      if (this.disabled) return;  // Enter in the field submits too
      var value = Panel.registerValue(this.valueShow, this.decimal);
      if (value === null) {
        this.response = "Значение не является числом";
        return;
      }
      var address = this.address;
      var code = this.code;
      var row = this.row;
      var opened = this.opened;
      Panel.post("/writereg/", {address: address, value: value}).then(function (res) {
        // An answer for a dialog closed meanwhile must not show in or close
        // the dialog of another parameter.
        var current = self.opened === opened;
        var answer = Panel.writeAnswer(res.data);
        store.wrote();
        if (!answer.ok) {
          // A refusal, or a write the drive did not keep: the value read
          // back is in the server's table now, and the write failed.
          var text = self.answerText(answer.text, row) + (answer.note === "" ? "" : "\n" + answer.note);
          if (current) self.response = text;
          store.sayOnTable("Ошибка записи в ПЧ: " + text);
          return store.loadTable();
        }
        Panel.get("/readreg/" + address).then(function (back) {
          store.setParamValue(address, String(back.data));
          if (typeof back.data === "number") {
            store.sayOnTable(Panel.withNote("Теперь параметр " + code + " = " + Panel.valueText(back.data, row), answer.note));
          } else {
            store.sayOnTable(Panel.withNote("Параметр " + code + " записан; ошибка чтения из ПЧ: " + back.data,
                                            answer.note));
          }
          store.loadMarks();
          if (self.opened !== opened) return;
          self.response_reg = String(back.data);
          $("#writereg-modal").modal("hide");
        }).catch(function (err) {
          Panel.logFailure("/readreg/", err);
          store.sayOnTable("Параметр " + code + " записан; ошибка чтения из ПЧ: " + err);
        });
      }).catch(function (err) {
        Panel.logFailure("/writereg/", err);
        if (self.opened === opened) self.response = "Ошибка обращения к серверу";
        store.sayOnTable("Ошибка записи в ПЧ: " + err);
      });
    }
  }
});
