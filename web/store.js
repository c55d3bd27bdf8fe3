// The state the panel's components share, and the only code that changes
// it. Components read it (it is reactive: what depends on it is redrawn) and
// call its methods; none of them sets another's fields. What a change means
// for other components reaches them as events of the store, which they
// subscribe to when they are created:
//   "type"         the status poll announced the model in force; the model
//                  card shows it as its selection
//   "descriptors"  the model's command and frequency descriptors are to be
//                  fetched again
//   "line"         the serial settings are to be fetched again
//   "edit-param"   (param) the write dialog is asked for a table row
//   "poll-stopped" (name) a card's poll stopped
//
// The link, as the panel sees it (`link`):
//   "unknown"   page load, until the first status answer
//   "closed"    not connected
//   "opening"   "Подключить" pressed: the device controls work at once,
//               before the answer
//   "open"      connected
//   "closing"   "Отключить" pressed, the answer still out
//   "noserver"  the fourth status poll in a row failed
"use strict";

(function () {
  var pollTimers = {};  // timer of each card poll, by name
  var statusTimer = null;

  Panel.store = new Vue({
    data: {
      link: "unknown",
      countErrors: 0,       // failed status polls in a row
      demo: false,          // the server emulates the inverter
      warnRegExists: false, // the model has a warning register
      type: "",             // the model in force
      typeOpts: [],         // the model names
      eepromTypes: [],      // the models that can write to EEPROM
      line: {},             // the serial settings as last received
      editingLine: false,   // the settings form is shown in place of the card
      table: null,          // the grouped parameter table as last received
      tableMessage: "",     // the table's message line
      tableLoads: 0,        // table fetches still out
      tableReading: false,  // "Прочитать из ПЧ" is under way
      readUnlocked: false,  // a table fetch or read ended since the link state was last applied
      polls: {monitor: false, statusreg: false, errorsreg: false}  // card polls running
    },
    computed: {
      connected: function () {
        return this.link === "open" || this.link === "closing";
      },
      noServer: function () {
        return this.link === "noserver";
      },
      // Every control that talks to the inverter.
      devicesDisabled: function () {
        return this.link !== "opening" && this.link !== "open";
      },
      // The chart's start button alone works before the first status answer.
      chartDisabled: function () {
        return this.link !== "unknown" && this.devicesDisabled;
      },
      // The connection settings change only while the link is closed.
      settingsLocked: function () {
        return this.link === "opening" || this.link === "open" || this.link === "noserver";
      },
      modelLocked: function () {
        return this.settingsLocked || this.link === "unknown";
      },
      tableBusy: function () {
        return this.tableLoads > 0 || this.tableReading;
      },
      // Disabled while the table is fetched or read; once that ends it is
      // enabled whatever the link, until the next status answer says.
      readDisabled: function () {
        return this.tableBusy || (this.devicesDisabled && !this.readUnlocked);
      },
      eepromShown: function () {
        return this.eepromTypes.indexOf(this.type) >= 0;
      }
    },
    methods: {
      // Enters a link state; every state that disables the device controls
      // stops the card polls.
      setLink: function (state) {
        this.link = state;
        this.readUnlocked = false;
        if (this.devicesDisabled) this.stopPolls();
      },

      // The status poll: one request now, then one every statusInterval.
      startStatusPoll: function () {
        var self = this;
        clearInterval(statusTimer);
        this.pollStatus();
        statusTimer = setInterval(function () { self.pollStatus(); }, Panel.statusInterval);
      },
      pollStatus: function () {
        var self = this;
        // Only a failed request counts toward the no-server state.
        Panel.get("/status/").then(function (res) { self.statusAnswered(res.data); }, function (err) {
          Panel.logFailure("/status/", err);
          self.statusFailed();
        });
      },
      statusAnswered: function (s) {
        this.setLink(s.connected === true ? "open" : "closed");
        this.warnRegExists = s.iswarnregexists === true;
        this.demo = s.emulate === true;
        this.typeOpts = Panel.isObject(s.type_opts) ? Object.keys(s.type_opts) : [];
        var type = s.type || "";
        // With no model on the server the table is fetched on every answer.
        if (this.type !== type || this.type === "") {
          // Another tab changed the model: the command and frequency
          // registers of the old one must not be written to the new one.
          var changed = this.type !== "" && this.type !== type;
          this.type = type;
          this.$emit("type");
          this.reloadModel(changed);
        }
        this.eepromTypes = Array.isArray(s.eeprom_types_opts) ? s.eeprom_types_opts : [];
        this.countErrors = 0;
      },
      statusFailed: function () {
        this.countErrors++;
        if (this.countErrors <= Panel.maxStatusErrors) return;
        this.setLink("noserver");
        this.countErrors = 0;
      },

      // The card polls, kept here so that whatever stops them all (a closed
      // link, a table read) reaches each of them.
      startPoll: function (name, tick) {
        clearInterval(pollTimers[name]);
        this.polls[name] = true;
        pollTimers[name] = setInterval(tick, Panel.monitorInterval);
      },
      stopPoll: function (name) {
        clearInterval(pollTimers[name]);
        pollTimers[name] = null;
        this.polls[name] = false;
        this.$emit("poll-stopped", name);
      },
      stopPolls: function () {
        for (var name in this.polls) this.stopPoll(name);
      },

      // The model's table, and with descriptors its command and frequency
      // descriptors, fetched again, in that order.
      reloadModel: function (descriptors) {
        this.loadTable();
        if (descriptors) this.reloadDescriptors();
      },
      reloadDescriptors: function () {
        this.$emit("descriptors");
      },

      loadTable: function () {
        var self = this;
        this.tableLoads++;
        return Panel.get("/params/").then(function (res) {
          self.table = res.data;
        }).catch(function (err) {
          Panel.logFailure("/params/", err);
        }).then(function () {
          self.tableLoads--;
          if (self.tableLoads === 0) self.readUnlocked = true;
        });
      },
      setTableReading: function (on) {
        this.tableReading = on;
        if (on) {
          this.stopPolls();
        } else {
          this.readUnlocked = true;
        }
      },
      sayOnTable: function (text) {
        this.tableMessage = text;
      },
      // Stores a value read from the inverter (or the error text read in
      // its place) in every row of that address.
      setParamValue: function (address, value) {
        if (!Array.isArray(this.table)) return;
        this.table.forEach(function (g) {
          if (!Panel.isObject(g) || !Array.isArray(g.regs)) return;
          g.regs.forEach(function (p) {
            if (p.address === address) p.value = value;
          });
        });
      },
      editParam: function (p) {
        this.$emit("edit-param", p);
      },

      // The serial settings: the form fetches its own copy, then the card's
      // copy is fetched here.
      reloadLine: function () {
        this.$emit("line");
      },
      fetchLine: function () {
        var self = this;
        return Panel.get("/mbconfig/").then(function (res) {
          self.line = res.data;
        }).catch(function (err) {
          Panel.logFailure("/mbconfig/", err);
        });
      },
      editLine: function (on) {
        this.editingLine = on;
      }
    }
  });

  // What a card with a poll has in common: its button starts the store's
  // poll of the card's tick and stops it again. The card supplies tick() and
  // may supply stopped(), what it shows once stopped.
  Panel.pollCard = function (name, startCaption, stopCaption) {
    return {
      computed: {
        isRunning: function () {
          return Panel.store.polls[name];
        },
        btnText: function () {
          return this.isRunning ? stopCaption : startCaption;
        },
        disabled: function () {
          return Panel.store.devicesDisabled;
        }
      },
      created: function () {
        var self = this;
        Panel.store.$on("poll-stopped", function (which) {
          if (which === name && self.stopped) self.stopped();
        });
      },
      methods: {
        toggle: function () {
          if (this.isRunning) Panel.store.stopPoll(name); else Panel.store.startPoll(name, this.tick);
        }
      }
    };
  };
})();
