// The dialog "Запись параметра в ПЧ": one parameter's value typed in display
// units, written as the raw register value and read back into the table.
// A write the server refuses or the drive does not keep stays a failure in
// the dialog and on the table's message line.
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
    valueShow: "",
    response: "",
    response_reg: "",
    opened: 0  // counts openings, to tell a late answer from a current one
  },
  computed: {
    disabled: function () {
      return Panel.store.devicesDisabled;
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
      this.response = "";
      this.response_reg = "";
      var v = Number(p.value);
      this.valueShow = p.value === "" || isNaN(v) ? "" : String(Panel.displayValue(v, p.decimal));
      $("#writereg-modal").modal("show");
    },
    close: function () {
      this.opened++;
      this.response_reg = "";
      $("#writereg-modal").modal("hide");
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
          if (current) self.response = String(res.data);
          store.sayOnTable("Ошибка записи в ПЧ: " + res.data);
          return store.loadTable();
        }
        Panel.get("/readreg/" + address).then(function (back) {
          store.setParamValue(address, String(back.data));
          if (typeof back.data === "number") {
            store.sayOnTable(Panel.withNote("Теперь параметр " + code + " = " + back.data, answer.note));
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
