// The form that edits the serial settings, shown in place of the card
// "Соединение" from "Редактировать" until "Сохранить".
"use strict";

Panel.component("mbconfedit", {
  el: "#mbconfigedit",
  data: {
    mb: {}  // the settings being edited
  },
  computed: {
    isShow: function () {
      return Panel.store.editingLine;
    }
  },
  created: function () {
    Panel.store.$on("line", this.load);
  },
  methods: {
    // The form's copy first, then the card's.
    load: function () {
      var self = this;
      return Panel.get("/mbconfig/").then(function (res) {
        self.mb = res.data;
        return Panel.store.fetchLine();
      }).catch(function (err) {
        Panel.logFailure("/mbconfig/", err);
      });
    },
    save: function () {
      // A failed request keeps the form and its edits.
      Panel.post("/setmbconfig/", this.mb).then(this.load).then(function () {
        Panel.store.editLine(false);
      }).catch(function (err) {
        Panel.logFailure("/setmbconfig/", err);
      });
    }
  }
});
