// Card "Тип ПЧ": the model in force and the choice of another.
"use strict";

Panel.component("settype", {
  el: "#settype",
  data: {
    selected_type: "",
    response: "",
    busy: false  // the choice is being sent
  },
  computed: {
    type: function () {
      return Panel.store.type;
    },
    type_opts: function () {
      return Panel.store.typeOpts;
    },
    disabled: function () {
      return Panel.store.modelLocked || this.busy;
    },
    title: function () {
      return Panel.store.linkInUse ? "Тип ПЧ меняется при закрытом порте: сначала нажмите «Отключить»" : null;
    }
  },
  created: function () {
    var self = this;
    Panel.store.$on("type", function () {
      self.selected_type = Panel.store.type;
    });
  },
  methods: {
    // Whatever the answer, the table, the commands and the frequency field
    // are rebuilt from the model the server now has.
    set: function () {
      var self = this;
      this.busy = true;
      this.response = "";
      Panel.post("/settype/", {type: this.selected_type}).then(function (res) {
        if (res.data !== "ok") self.response = res.data;
        Panel.store.reloadModel(true);
        self.busy = false;
      }).catch(function (err) {
        Panel.logFailure("/settype/", err);
        self.busy = false;
      });
    }
  }
});
