// <op-progress>: the progress of the long operation this page is waiting
// for (a table read or write, a snapshot, a restore and its plan), as a bar
// with the rows done, the errors so far, the rate and the time left, and the
// button "Отменить". Used wherever such an operation is started, so that its
// progress shows where the user looks; all of them show the store's one
// operation.
"use strict";

(function () {
  var opNames = {
    read: "Чтение из ПЧ",
    write: "Запись в ПЧ",
    "import": "Импорт",
    restore: "Восстановление",
    scan: "Поиск ПЧ"
  };

  // 75 seconds is "1 мин 15 с".
  function duration(seconds) {
    var s = Math.ceil(seconds);
    if (s < 60) return s + " с";
    return Math.floor(s / 60) + " мин " + (s % 60) + " с";
  }

  function rate(perSecond) {
    return perSecond < 10 ? perSecond.toFixed(1) : String(Math.round(perSecond));
  }

  Vue.component("op-progress", {
    template:
      '<div class="op-progress" v-if="shown">' +
      '<div class="progress"><div class="progress-bar" role="progressbar" :style="{width: percent + \'%\'}"' +
      ' :aria-valuenow="done" aria-valuemin="0" :aria-valuemax="total"></div></div>' +
      '<span class="op-progress-text">{{ text }}</span> ' +
      '<button type="button" class="btn btn-outline-danger btn-sm op-cancel" v-needs="\'/cancel/\'" :disabled="!cancellable" @click="cancel">Отменить</button>' +
      "</div>",
    computed: {
      shown: function () {
        return Panel.store.longBusy;
      },
      p: function () {
        return Panel.store.progress;
      },
      done: function () {
        return this.p === null ? 0 : this.p.done;
      },
      total: function () {
        return this.p === null ? 0 : this.p.total;
      },
      percent: function () {
        return this.total > 0 ? Math.min(100, Math.round(this.done * 100 / this.total)) : 0;
      },
      text: function () {
        var p = this.p;
        if (p === null) return "Операция начинается";
        var t = (opNames[p.op] || p.op) + ": " + p.done + " из " + p.total + ", ошибок: " + p.errors;
        if (p.rate > 0) t += ", " + rate(p.rate) + " в секунду, осталось " + duration(p.left);
        if (Panel.store.cancelling) t += ", отменяется";
        return t;
      },
      // The server takes a cancel only for an operation it has begun.
      cancellable: function () {
        return this.p !== null && !Panel.store.cancelling;
      }
    },
    methods: {
      cancel: function () {
        Panel.store.cancelLong();
      }
    }
  });
})();
