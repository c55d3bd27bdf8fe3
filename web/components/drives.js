// Card "Приводы на линии": every drive of the line with its state at a
// glance; a click makes a drive the current one, the one the rest of the
// page shows. The list itself is edited here too. A box whose configuration
// lists no drives has one drive and no card: nothing here then asks the
// line for anything.
"use strict";

Panel.component("drives", {
  el: "#drives",
  data: {
    drives: [],      // the answer of /drives/
    editing: false,  // the list's form is shown in place of the rows
    rows: [],        // the form's rows: {name, slave_id, type}
    busy: false,     // a choice or the list is being sent
    message: ""
  },
  computed: {
    shown: function () {
      return Panel.store.lineListed || this.drives.length > 1 || this.editing;
    },
    typeOpts: function () {
      return Panel.store.typeOpts;
    },
    // While a long operation runs the current drive stays what it is: the
    // operation acts on it.
    chooseDisabled: function () {
      return this.busy || this.editing || Panel.store.longBusy;
    }
  },
  created: function () {
    var self = this;
    var timer = null;
    Panel.store.$watch("lineListed", function (listed) {
      clearInterval(timer);
      timer = null;
      if (!listed) {
        self.drives = [];
        return;
      }
      self.load();
      timer = setInterval(self.load, Panel.statusInterval);
    });
    Panel.store.$on("add-drive", function (found) { self.addFound(found); });
  },
  methods: {
    load: function () {
      var self = this;
      return Panel.get("/drives/").then(function (res) {
        if (Array.isArray(res.data)) self.drives = res.data;
      }).catch(function (err) {
        Panel.logFailure("/drives/", err);
      });
    },
    faultText: function (d) {
      return Array.isArray(d.fault) ? d.fault.filter(function (t) { return t !== ""; }).join(", ") : "";
    },
    markTitle: function (d) {
      return d.answering ? "Отвечает" : "Не отвечает" + (d.error ? ": " + d.error : "");
    },
    choose: function (d) {
      var self = this;
      if (d.current || this.chooseDisabled) return;
      this.busy = true;
      this.message = "";
      return Panel.post("/setdrive/", {name: d.name}).then(function (res) {
        if (res.data !== "ok") {
          self.message = String(res.data);
          return;
        }
        Panel.store.driveChosen(d.model);
        return self.load();
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      }).then(function () {
        self.busy = false;
      });
    },
    // The form starts from the list as it is; a box without a list starts
    // one from its one drive.
    edit: function () {
      var list = this.drives;
      if (list.length === 0) {
        list = [{name: Panel.store.type, slave_id: Panel.store.line.slave_id, model: Panel.store.type}];
      }
      this.rows = list.map(function (d) { return {name: d.name, slave_id: d.slave_id, type: d.model}; });
      this.message = "";
      this.editing = true;
    },
    addRow: function () {
      this.rows.push({name: "", slave_id: null, type: Panel.store.type});
    },
    removeRow: function (i) {
      this.rows.splice(i, 1);
    },
    cancel: function () {
      this.editing = false;
      this.message = "";
    },
    // The whole list goes; the server checks it as it does at start and
    // keeps the old one on any error, which is shown here with the form.
    save: function () {
      var self = this;
      var list = this.rows.map(function (r) {
        return {name: String(r.name).trim(), slave_id: Number(r.slave_id), type: r.type};
      });
      this.busy = true;
      this.message = "";
      return Panel.post("/setdrives/", list).then(function (res) {
        if (res.data !== "ok") {
          self.message = String(res.data);
          return;
        }
        self.editing = false;
        Panel.store.pollStatus();
        return self.load().then(function () {
          var current = self.drives.filter(function (d) { return d.current; })[0];
          if (current) Panel.store.driveChosen(current.model);
        });
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      }).then(function () {
        self.busy = false;
      });
    },
    // A drive the scan found: a row of its own in the form, named after its
    // address, for the engineer to name and save.
    addFound: function (found) {
      if (!this.editing) this.edit();
      var taken = this.rows.some(function (r) { return Number(r.slave_id) === found.slave_id; });
      if (taken) return;
      var models = Array.isArray(found.models) ? found.models : [];
      this.rows.push({
        name: "Привод " + found.slave_id,
        slave_id: found.slave_id,
        type: models.length > 0 ? models[0] : Panel.store.type
      });
    }
  }
});
