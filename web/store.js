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
//   "written"      the panel wrote to the drive (or tried to): the write
//                  journal is out of date
//   "long-done"    a long operation of this page ended: the drive's table
//                  may have been read (a new automatic snapshot) or written
//   "plan"         (plan) a restore plan arrived, to be shown for confirmation
//   "add-drive"    (found) a drive the bus scan found is to join the line's list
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
  var progressTimer = null;
  var progressFirst = null;  // {time, done}: the first progress seen of the running operation
  var linkChecked = false;   // the read that checks an open link without an answer yet went out

  // The long operations a page can start, by the name its request goes
  // under here, and whether they read the whole table (which stops the card
  // polls, as a table read always has).
  var longOps = {read: true, snapshot: true, plan: true, write: false, restore: false};

  Panel.store = new Vue({
    data: {
      link: "unknown",
      countErrors: 0,       // failed status polls in a row
      demo: false,          // the server emulates the inverter
      warnRegExists: false, // the model has a warning register
      type: "",             // the model in force
      lineListed: false,    // the configuration lists the drives on the line
      lineDrives: [],       // the list: name, slave_id, type of each drive
      slaveId: 0,           // the current drive's
      typeOpts: [],         // the model names
      eepromTypes: [],      // the models that can write to EEPROM
      line: {},             // the serial settings as last received
      editingLine: false,   // the settings form is shown in place of the card
      table: null,          // the grouped parameter table as last received
      tableMessage: "",     // the table's message line
      tableWarning: false,  // the message line says that something needs a look
      tableLoads: 0,        // table fetches still out
      readUnlocked: false,  // a table fetch or read ended since the link state was last applied
      polls: {monitor: false, statusreg: false, errorsreg: false},  // card polls running
      linkStats: null,      // the link's statistics and the port's errors, as "/linkstats/" last gave them
      marks: {},            // by code: {address, known, differs} of the table's values
      longOp: "",           // the long request of this page that is out ("read", "write", ...), "" when none
      progress: null,       // {op, done, total, errors, rate, left} of that operation, once the server reports it
      cancelling: false,    // "Отменить" was pressed for it
      account: null         // who is signed in, as "/account/" gave it: {name, role, routes, control, warning}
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
      // The link is open, or being opened: what changes only while it is
      // closed says so.
      linkInUse: function () {
        return this.link === "opening" || this.link === "open";
      },
      // The connection settings change only while the link is closed.
      settingsLocked: function () {
        return this.link === "opening" || this.link === "open" || this.link === "noserver";
      },
      modelLocked: function () {
        return this.settingsLocked || this.link === "unknown";
      },
      // The whole table is being read from the drive ("Прочитать из ПЧ", a
      // snapshot, the reading before a restore plan).
      tableReading: function () {
        return longOps[this.longOp] === true;
      },
      tableBusy: function () {
        return this.tableLoads > 0 || this.tableReading;
      },
      // One long operation at a time: while one runs the others wait.
      longBusy: function () {
        return this.longOp !== "";
      },
      // Disabled while the table is fetched or read; once that ends it is
      // enabled whatever the link, until the next status answer says.
      readDisabled: function () {
        return this.tableBusy || this.longBusy || (this.devicesDisabled && !this.readUnlocked);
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
        if (!this.connected) linkChecked = false;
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
        this.loadLinkStats();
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
        this.lineListed = Array.isArray(s.drives) && s.drives.length > 0;
        this.lineDrives = this.lineListed ? s.drives : [];
        this.slaveId = Panel.isObject(s.mb) ? s.mb.slave_id : 0;
        this.countErrors = 0;
      },
      statusFailed: function () {
        this.countErrors++;
        if (this.countErrors <= Panel.maxStatusErrors) return;
        this.setLink("noserver");
        this.linkStats = null;
        this.countErrors = 0;
      },
      // The link statistics follow each status answer (while not connected
      // they say why the port did not open); an error text in their place
      // (or no answer) shows nothing.
      loadLinkStats: function () {
        var self = this;
        Panel.get("/linkstats/").then(function (res) {
          self.linkStats = Panel.isObject(res.data) ? res.data : null;
          self.checkLink();
        }).catch(function (err) {
          Panel.logFailure("/linkstats/", err);
          self.linkStats = null;
        });
      },
      // An open link that has not had a transaction yet cannot tell whether
      // the drive is there: one read of the status register asks, once for
      // each opening, and the statistics are fetched again with its answer.
      checkLink: function () {
        var self = this;
        var s = this.linkStats;
        if (linkChecked || this.link !== "open" || this.demo || s === null || s.answering !== null) return;
        linkChecked = true;
        Panel.get("/statusreg/").catch(function (err) {
          Panel.logFailure("/statusreg/", err);
        }).then(function () {
          if (self.connected) self.loadLinkStats();
        });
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

      // The table, then the marks of its values.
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
          return self.loadMarks();
        });
      },
      // Which values are known to be the drive's and which differ from the
      // factory value. An error text in their place leaves no marks: the
      // values then show as they are.
      loadMarks: function () {
        var self = this;
        return Panel.get("/valuemarks/").then(function (res) {
          var marks = {};
          if (Panel.isObject(res.data) && Array.isArray(res.data.rows)) {
            res.data.rows.forEach(function (r) {
              if (Panel.isObject(r)) marks[r.code] = {address: r.address, known: r.known === true, differs: r.differs === true};
            });
          }
          self.marks = marks;
        }).catch(function (err) {
          Panel.logFailure("/valuemarks/", err);
        });
      },
      // The mark of a table row, or null when there is none for it.
      markOf: function (p) {
        var m = this.marks[p.code];
        return m !== undefined && m.address === p.address ? m : null;
      },
      // warning: the text asks for attention (rows not read, values that
      // do not fit the model, rows an export left out).
      sayOnTable: function (text, warning) {
        this.tableMessage = Panel.sentence(text);
        this.tableWarning = warning === true;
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
      // The table's row of a parameter code (compared without case, as the
      // server finds a limit's parameter), or null.
      paramByCode: function (code) {
        var want = String(code).trim().toLowerCase();
        var found = null;
        if (!Array.isArray(this.table)) return null;
        this.table.forEach(function (g) {
          if (found !== null || !Panel.isObject(g) || !Array.isArray(g.regs)) return;
          g.regs.forEach(function (p) {
            if (found === null && Panel.isObject(p) && String(p.code).toLowerCase() === want) found = p;
          });
        });
        return found;
      },
      editParam: function (p) {
        this.$emit("edit-param", p);
      },
      // Every write the panel sends, whatever its answer, is in the journal.
      wrote: function () {
        this.$emit("written");
      },

      // A long operation: request() sends it and returns the promise of its
      // answer. Meanwhile the server's progress is asked for twice a second.
      // Returns request()'s promise, or null when another long operation is
      // still out. What follows the answer is the caller's.
      runLong: function (op, request) {
        var self = this;
        if (this.longBusy) return null;
        this.longOp = op;
        this.progress = null;
        this.cancelling = false;
        progressFirst = null;
        if (longOps[op]) this.stopPolls();  // the chart's poll goes on
        clearInterval(progressTimer);
        progressTimer = setInterval(function () { self.pollProgress(); }, Panel.progressInterval);
        var done = function () {
          clearInterval(progressTimer);
          progressTimer = null;
          self.longOp = "";
          self.progress = null;
          self.cancelling = false;
          if (longOps[op]) self.readUnlocked = true;
          self.$emit("long-done", op);
        };
        var answer = request();
        answer.then(done, done);
        return answer;
      },
      pollProgress: function () {
        var self = this;
        Panel.get("/progress/").then(function (res) {
          var p = res.data;
          if (!self.longBusy || !Panel.isObject(p) || !p.op || !(p.total > 0)) return;
          var now = Date.now();
          // The rate is measured here, from the first report on: the
          // browser's clock and the server's need not agree.
          if (progressFirst === null || p.done < progressFirst.done) progressFirst = {time: now, done: p.done};
          var rate = 0;
          if (now > progressFirst.time && p.done > progressFirst.done) {
            rate = (p.done - progressFirst.done) * 1000 / (now - progressFirst.time);
          }
          self.progress = {
            op: p.op,
            done: p.done,
            total: p.total,
            errors: p.errors || 0,
            rate: rate,
            left: rate > 0 ? Math.max(0, p.total - p.done) / rate : null
          };
        }).catch(function (err) {
          Panel.logFailure("/progress/", err);
        });
      },
      // The server stops the operation after the transaction under way; its
      // answer then says how far it got.
      cancelLong: function () {
        var self = this;
        if (!this.longBusy) return;
        this.cancelling = true;
        Panel.post("/cancel/").catch(function (err) {
          Panel.logFailure("/cancel/", err);
          self.cancelling = false;
        });
      },
      // Who is signed in, and the roles the routes need.
      loadAccount: function () {
        var self = this;
        return Panel.get("/account/").then(function (res) {
          if (Panel.isObject(res.data)) self.account = res.data;
        }).catch(function (err) {
          Panel.logFailure("/account/", err);
        });
      },
      // The role a route needs when the one signed in lacks it, or "" (also
      // while the account is unknown: the server decides in the end).
      // "control" stands for the writes of the command buttons and the
      // frequency field, "trace" for starting and cancelling a trace.
      roleNeeded: function (route) {
        var a = this.account;
        if (!a) return "";
        var need = route === "control" ? a.control : route === "trace" ? a.trace || "admin" : a.routes[route] || "admin";
        return Panel.roles.indexOf(a.role) >= Panel.roles.indexOf(need) ? "" : need;
      },

      // The restore dialog is asked to show a plan.
      showPlan: function (plan) {
        this.$emit("plan", plan);
      },

      // Another drive of the line is the current one: the page shows its
      // model, its table as last read and its slave ID. Its model is taken
      // here, ahead of the status poll, which would reload the table only
      // when the model differs.
      driveChosen: function (model) {
        this.type = model;
        this.$emit("type");
        this.reloadModel(true);
        this.reloadLine();
      },
      addDrive: function (found) {
        this.$emit("add-drive", found);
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

  // What a card of a link that comes and goes on its own has in common (the
  // MQTT broker, the gateway's clients): `state` is the route's answer, asked
  // once after the page's own first requests and, while the link is
  // configured ("enabled"), again every few seconds.
  Panel.statusCard = function (route) {
    return {
      data: function () {
        return {state: {}};
      },
      created: function () {
        var self = this;
        Panel.store.$once("type", function () {
          self.load().then(function () {
            if (self.state.enabled) setInterval(self.load, 5000);
          });
        });
      },
      methods: {
        load: function () {
          var self = this;
          return Panel.get(route).then(function (res) {
            if (Panel.isObject(res.data)) self.state = res.data;
          }).catch(function (err) {
            Panel.logFailure(route, err);
          });
        }
      }
    };
  };

  // v-needs="'/route/'" on a control that sends to the route (or "control",
  // the command and frequency writes): disabled, with a title naming the role
  // it needs, while the one signed in lacks that role. Applied again after
  // each redraw, which would otherwise enable it anew.
  Panel.lockTitle = function (role) {
    return "Недостаточно прав: нужна роль " + role;
  };
  Vue.directive("needs", (function () {
    function apply(el, binding) {
      var need = Panel.store.roleNeeded(binding.value);
      if (!need) return;
      el.classList.add("role-locked", "disabled");
      el.setAttribute("aria-disabled", "true");
      el.setAttribute("title", Panel.lockTitle(need));
      if ("disabled" in el) el.disabled = true;
    }
    return {
      bind: function (el) {
        // A link or a file button is no form control: its clicks stop here.
        el.addEventListener("click", function (e) {
          if (el.classList.contains("role-locked")) {
            e.preventDefault();
            e.stopImmediatePropagation();
          }
        }, true);
      },
      inserted: apply,
      componentUpdated: apply
    };
  })());
})();
