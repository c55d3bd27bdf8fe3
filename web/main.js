// The control panel: one view-model per region of the page. The regions
// read and set each other's state by name, as the page's wiring below shows.
// Written for the oldest browsers the page supports: no arrow functions,
// no let/const, no template strings.
"use strict";

var monitorInterval = 1000;  // ms between monitor, status and fault polls
var statusInterval = 2000;   // ms between server status polls
var maxStatusErrors = 3;     // failed status polls in a row that change nothing
var countErrors = 0;         // failed status polls in a row
var serverURL = "";          // every request is same-origin and relative

var TIMEOUT_TEXT = "serial: timeout";

function isObject(v) {
  return v !== null && typeof v === "object";
}

function logFailure(what, err) {
  if (window.console) console.log(what, err);
}

// A raw register value shown with its decimals, as the browser prints the
// number: 271 with 1 decimal is 27.1, 0 is 0.
function decimalsOf(decimal) {
  var d = Number(decimal);
  return String(decimal).trim() !== "" && Math.floor(d) === d ? d : 0;
}

function displayValue(value, decimal) {
  var d = decimalsOf(decimal);
  return value / Math.pow(10, d);
}

// The raw register value for a display text, computed on its decimal digits
// so that no binary rounding creeps in: the text times 10^decimal, rounded
// toward minus infinity, negatives as 16-bit two's complement. "27.15" with
// 1 decimal is 271, "-0.55" with 1 is 65530 (-6), "0.29" with 2 is 29.
// A comma counts as the decimal point. Returns null for a text that is not
// a number.
function registerValue(text, decimal) {
  var m = /^\s*(-?)(\d*)(?:[.,](\d*))?\s*$/.exec(String(text));
  if (m === null || (m[2] === "" && (m[3] === undefined || m[3] === ""))) return null;
  var negative = m[1] === "-";
  var whole = m[2];
  var fraction = m[3] || "";
  var d = decimalsOf(decimal);
  var digits, cut;
  if (d >= 0) {
    while (fraction.length < d) fraction += "0";
    digits = whole + fraction.substring(0, d);
    cut = fraction.substring(d);
  } else {
    var all = whole;
    while (all.length < -d) all = "0" + all;
    digits = all.substring(0, all.length + d);
    cut = all.substring(all.length + d) + fraction;
  }
  digits = digits.replace(/^0+/, "");
  if (digits.length > 15) return null;  // far beyond any register
  var n = digits === "" ? 0 : parseInt(digits, 10);
  if (negative) {
    // Dropped digits move a negative value down, never up.
    n = /[1-9]/.test(cut) ? -(n + 1) : -n;
    if (n === 0) n = 0;  // no "-0"
  }
  if (n < 0) n += 65536;
  return n;
}

function get(path) {
  return axios.get(serverURL + path);
}

function post(path, body) {
  return axios.post(serverURL + path, body);
}

// Disables or enables every control that talks to the inverter.
function disable_all(flag) {
  monitor.disabled = flag;
  statusreg.disabled = flag;
  errorsreg.disabled = flag;
  if (!params.isReading && params.loading === 0) params.disabled_read = flag;
  params.disabled_write = flag;
  params.disabled_import = flag;
  params.disabled_export = flag;
  writereg.disabled = flag;
  setfreq.disabled = flag;
  operation.disabled = flag;
  graph.disabled_button = flag;
}

function stopPolls() {
  monitor.stop();
  statusreg.stop();
  errorsreg.stop();
}

var statusp = new Vue({
  el: "#info",
  data: {
    isNoServer: false,
    noServerText: "Нет соединения с серверной частью программы. Возможно, необходимо перезапустить программу.",
    isDemo: false,
    demoText: "Режим демонстрации.",
    timer: null,
    isWarnRegsExists: false
  },
  methods: {
    start: function () {
      var self = this;
      this.poll();
      this.timer = setInterval(function () { self.poll(); }, statusInterval);
    },
    poll: function () {
      var self = this;
      // Only a failed request counts toward the no-server state.
      get("/status/").then(function (res) { self.apply(res.data); }, function (err) {
        logFailure("/status/", err);
        self.failed();
      });
    },
    apply: function (s) {
      this.isNoServer = false;
      if (s.connected === true) {
        mbconf.setConnected(true);
        settype.disabled = true;
        disable_all(false);
      } else {
        mbconf.setConnected(false);
        settype.disabled = false;
        disable_all(true);
        stopPolls();
      }
      this.isWarnRegsExists = s.iswarnregexists === true;
      this.isDemo = s.emulate === true;
      settype.type_opts = isObject(s.type_opts) ? Object.keys(s.type_opts) : [];
      var type = s.type || "";
      if (settype.type !== type || settype.type === "") {
        var changed = settype.type !== "" && settype.type !== type;
        settype.type = type;
        settype.selected_type = type;
        params.load();
        // Another tab changed the model: the command and frequency
        // registers of the old one must not be written to the new one.
        if (changed) {
          operation.load();
          setfreq.load();
        }
      }
      seteeprom.isShow = Array.isArray(s.eeprom_types_opts) && s.eeprom_types_opts.indexOf(type) >= 0;
      countErrors = 0;
    },
    failed: function () {
      countErrors++;
      if (countErrors <= maxStatusErrors) return;
      this.isNoServer = true;
      mbconf.connectState = "Порт закрыт";
      mbconf.btnConnectText = "Подключить";
      mbconf.isConnected = false;
      mbconf.disabled_edit = true;
      mbconf.disabled_connect = true;
      settype.disabled = true;
      stopPolls();
      disable_all(true);
      countErrors = 0;
    }
  }
});

var params = new Vue({
  el: "#params",
  data: {
    table: null,
    disabled_read: true,
    disabled_write: true,
    disabled_import: true,
    disabled_export: true,
    response: "",
    isSpinner: false,
    isReading: false,
    loading: 0,  // table fetches still out
    file: null,
    openGroup: 0,
    serverURL: serverURL
  },
  computed: {
    groups: function () {
      if (!Array.isArray(this.table)) return [];
      return this.table.map(function (g) {
        return {name: g.group || "", regs: Array.isArray(g.regs) ? g.regs : []};
      });
    }
  },
  methods: {
    icon: function (name) {
      return window.feather ? feather.icons[name].toSvg({width: 14, height: 14}) : "";
    },
    load: function () {
      var self = this;
      this.disabled_read = true;
      this.isSpinner = true;
      this.loading++;
      return get("/params/").then(function (res) {
        self.table = res.data;
        if (self.openGroup >= self.groups.length) self.openGroup = 0;
      }).catch(function (err) {
        logFailure("/params/", err);
      }).then(function () {
        self.loading--;
        if (self.loading > 0) return;
        self.disabled_read = false;
        self.isSpinner = false;
      });
    },
    readParams: function () {
      var self = this;
      this.isReading = true;
      this.disabled_read = true;
      this.isSpinner = true;
      this.response = "Параметры читаются из ПЧ";
      stopPolls();
      get("/readregs/").then(function (res) {
        if (res.data === "ok") {
          self.response = "Параметры прочитаны из ПЧ";
          return self.load();
        }
        self.response = res.data;
      }).catch(function (err) {
        logFailure("/readregs/", err);
        self.response = "Ошибка обращения к серверу";
      }).then(function () {
        self.isReading = false;
        self.disabled_read = false;
        self.isSpinner = false;
      });
    },
    writeParams: function () {
      var self = this;
      if (!confirm("Значения текущих параметров ПЧ будут стёрты. Подтверждаете запись параметров в ПЧ? ")) return;
      this.disabled_write = true;
      this.response = "Параметры записываются в ПЧ";
      this.isSpinner = true;
      get("/writeregs/").then(function () {
        self.disabled_write = false;
        self.response = "Параметры записаны в ПЧ";
        self.isSpinner = false;
        self.load();  // shows its own spinner while it is out
      }).catch(function (err) {
        logFailure("/writeregs/", err);
        self.disabled_write = false;
        self.isSpinner = false;
      });
    },
    importFile: function (event) {
      var self = this;
      var input = event.target;
      this.file = input.files && input.files[0];
      if (!this.file) return;
      post("/importp/", this.file).then(function (res) {
        if (res.data === "ok") {
          self.load();
          self.response = "Файл импортирован";
        } else {
          self.response = res.data;
        }
      }).catch(function (err) {
        logFailure("/importp/", err);
        self.response = String(err);
      });
      input.value = "";  // the same file may be chosen again
    },
    toggleGroup: function (i) {
      this.openGroup = this.openGroup === i ? -1 : i;
    },
    showValue: function (p) {
      if (p.value === "" || p.value === undefined || p.value === null) return "-";
      var v = Number(p.value);
      // A failed single read leaves its error text in the cell.
      var text = isNaN(v) || typeof p.value === "boolean" ? String(p.value) : String(displayValue(v, p.decimal));
      return p.unit === "NULL" || p.unit === undefined ? text : text + p.unit;
    },
    setValue: function (address, value) {
      this.groups.forEach(function (g) {
        g.regs.forEach(function (p) {
          if (p.address === address) p.value = value;
        });
      });
    },
    openWrite: function (p) {
      if (!mbconf.isConnected) return;
      writereg.open(p);
    },
    readOne: function (p) {
      var self = this;
      if (!mbconf.isConnected) return;
      get("/readreg/" + p.address).then(function (res) {
        self.setValue(p.address, res.data);
        self.response = "Прочитан из ПЧ параметр " + p.code;
      }).catch(function (err) {
        logFailure("/readreg/", err);
      });
    }
  }
});

var writereg = new Vue({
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
    disabled: true,
    opened: 0  // counts openings, to tell a late answer from a current one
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
      this.valueShow = p.value === "" || isNaN(v) ? "" : String(displayValue(v, p.decimal));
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
      if (this.disabled) return;  // Enter in the field submits too
      var value = registerValue(this.valueShow, this.decimal);
      if (value === null) {
        this.response = "Значение не является числом";
        return;
      }
      var address = this.address;
      var code = this.code;
      var opened = this.opened;
      post("/writereg/", {address: address, value: value}).then(function (res) {
        // An answer for a dialog closed meanwhile must not show in or close
        // the dialog of another parameter.
        var current = self.opened === opened;
        if (res.data !== "ok") {
          if (current) self.response = res.data;
          return;
        }
        return get("/readreg/" + address).then(function (back) {
          params.setValue(address, String(back.data));
          params.response = "Теперь параметр " + code + " = " + back.data;
          if (self.opened !== opened) return;
          self.response_reg = String(back.data);
          $("#writereg-modal").modal("hide");
        });
      }).catch(function (err) {
        logFailure("/writereg/", err);
      });
    }
  }
});

// A poll that runs every monitorInterval from its button until stopped.
function pollMethods(start, stop) {
  return {
    toggle: function () {
      if (this.isRunning) this.stop(); else this.start();
    },
    start: function () {
      var self = this;
      clearInterval(this.timer);
      this.isRunning = true;
      this.btnText = stop;
      this.timer = setInterval(function () { self.tick(); }, monitorInterval);
    },
    stop: function () {
      clearInterval(this.timer);
      this.timer = null;
      this.isRunning = false;
      this.btnText = start;
      if (this.stopped) this.stopped();  // what the card shows once stopped
    }
  };
}

var monitor = new Vue({
  el: "#monitor",
  data: {
    result: null,
    btnText: "Запустить мониторинг",
    isRunning: false,
    disabled: true,
    timer: null
  },
  computed: {
    entries: function () {
      if (this.result === TIMEOUT_TEXT) return [{name: "Ошибка соединения", value: "-"}];
      if (!Array.isArray(this.result)) return [];
      return this.result.filter(isObject).map(function (m) {
        var v = m.value;
        var missing = v === undefined || v === null || v === "" || typeof v === "boolean" || isNaN(Number(v));
        return {name: m.name, value: missing ? "-" : displayValue(Number(v), m.decimal)};
      });
    }
  },
  methods: Object.assign(pollMethods("Запустить мониторинг", "Остановить мониторинг"), {
    tick: function () {
      var self = this;
      get("/monitregs/").then(function (res) { self.result = res.data; }).catch(function (err) {
        logFailure("/monitregs/", err);
      });
    }
  })
});

var statusreg = new Vue({
  el: "#statusreg",
  data: {
    response: "Нет данных",
    btnText: "Запустить опрос",
    isRunning: false,
    disabled: true,
    timer: null
  },
  methods: Object.assign(pollMethods("Запустить опрос", "Остановить опрос"), {
    isList: Array.isArray,
    tick: function () {
      var self = this;
      get("/statusreg/").then(function (res) {
        if (self.isRunning) self.response = res.data;
      }).catch(function (err) {
        logFailure("/statusreg/", err);
      });
    },
    stopped: function () {
      this.response = "Нет данных";
    }
  })
});

var errorsreg = new Vue({
  el: "#errorsreg",
  data: {
    response: "Нет данных",
    response_warn: "",
    btnText: "Запустить опрос",
    isRunning: false,
    disabled: true,
    timer: null
  },
  methods: Object.assign(pollMethods("Запустить опрос", "Остановить опрос"), {
    isList: Array.isArray,
    nonEmpty: function (list) {
      return list.filter(function (s) { return s !== "" && s !== null && s !== undefined; });
    },
    tick: function () {
      var self = this;
      get("/errorsreg/").then(function (res) {
        if (!self.isRunning) return;
        if (!Array.isArray(res.data)) {
          self.response = res.data;
          return;
        }
        var faults = self.nonEmpty(res.data);
        self.response = faults.length > 0 ? faults : "Нет ошибок";
      }).catch(function (err) {
        logFailure("/errorsreg/", err);
        if (self.isRunning) self.response = "";
      });
      if (!statusp.isWarnRegsExists) return;
      get("/warningsreg/").then(function (res) {
        if (!self.isRunning) return;
        if (!Array.isArray(res.data)) {
          self.response_warn = res.data;
          return;
        }
        var warnings = self.nonEmpty(res.data);
        self.response_warn = warnings.length > 0 ? warnings : "";
      }).catch(function (err) {
        logFailure("/warningsreg/", err);
        if (self.isRunning) self.response_warn = "";
      });
    },
    stopped: function () {
      this.response = "Нет данных";
      this.response_warn = "";
    }
  })
});

var mbconf = new Vue({
  el: "#mbconfig",
  data: {
    mb: {},
    isShow: true,
    isConnected: false,
    connectState: "Порт закрыт",
    btnConnectText: "Подключить",
    btnEditText: "Редактировать",
    disabled_edit: false,
    disabled_connect: false,
    message: "",
    set_slave_id: 0
  },
  computed: {
    portText: function () {
      return String(this.mb.port === undefined ? "" : this.mb.port).replace("\\\\.\\", "");
    }
  },
  methods: {
    load: function () {
      var self = this;
      return get("/mbconfig/").then(function (res) {
        self.mb = res.data;
        self.set_slave_id = res.data.slave_id;
      }).catch(function (err) {
        logFailure("/mbconfig/", err);
      });
    },
    setConnected: function (on) {
      this.isConnected = on;
      this.connectState = on ? "Порт открыт" : "Порт закрыт";
      this.btnConnectText = on ? "Отключить" : "Подключить";
      this.disabled_edit = on;
      this.disabled_connect = false;
    },
    connect: function () {
      var self = this;
      settype.disabled = true;
      this.disabled_edit = true;
      disable_all(false);
      return get("/connect/").then(function (res) {
        if (res.data === "ok") {
          self.connectState = "Порт открыт";
          self.btnConnectText = "Отключить";
          self.isConnected = true;
          self.message = "";
        } else {
          self.message = "Ошибка соединения";
        }
      }).catch(function (err) {
        self.message = "Ошибка: " + err;
      });
    },
    disconnect: function () {
      var self = this;
      this.disabled_edit = false;
      settype.disabled = false;
      disable_all(true);
      stopPolls();
      return get("/disconnect/").then(function () {
        self.connectState = "Порт закрыт";
        self.btnConnectText = "Подключить";
        self.isConnected = false;
      }).catch(function (err) {
        logFailure("/disconnect/", err);
      });
    },
    toggleConnect: function () {
      if (this.isConnected) this.disconnect(); else this.connect();
    },
    edit: function () {
      this.isShow = false;
      mbconfedit.isShow = true;
    },
    setSlaveIdAndConnect: function () {
      var self = this;
      var id = Number(this.set_slave_id);
      if (String(this.set_slave_id).trim() === "" || !(id >= 0 && id <= 247 && Math.floor(id) === id)) {
        this.message = "ID ПЧ должен быть целым числом от 0 до 247";
        return;
      }
      this.message = "";
      var mb = JSON.parse(JSON.stringify(mbconfedit.mb));
      mb.slave_id = id;
      mbconfedit.mb = mb;
      post("/setmbconfig/", mb).then(function () {
        return get("/disconnect/");
      }).then(function () {
        return self.connect();
      }).then(function () {
        return mbconfedit.load();
      }).catch(function (err) {
        logFailure("/setmbconfig/", err);
      });
    }
  }
});

var mbconfedit = new Vue({
  el: "#mbconfigedit",
  data: {
    mb: {},
    isShow: false
  },
  methods: {
    load: function () {
      var self = this;
      return get("/mbconfig/").then(function (res) {
        self.mb = res.data;
        return mbconf.load();
      }).catch(function (err) {
        logFailure("/mbconfig/", err);
      });
    },
    save: function () {
      var self = this;
      // A failed request keeps the form and its edits.
      post("/setmbconfig/", this.mb).then(function () {
        return self.load();
      }).then(function () {
        self.isShow = false;
        mbconf.isShow = true;
      }).catch(function (err) {
        logFailure("/setmbconfig/", err);
      });
    }
  }
});

var settype = new Vue({
  el: "#settype",
  data: {
    type: "",
    selected_type: "",
    type_opts: [],
    response: "",
    disabled: true
  },
  methods: {
    set: function () {
      var self = this;
      this.disabled = true;
      this.response = "";
      post("/settype/", {type: this.selected_type}).then(function (res) {
        if (res.data !== "ok") self.response = res.data;
        params.load();
        self.disabled = mbconf.isConnected;
        operation.load();
        setfreq.load();
      }).catch(function (err) {
        logFailure("/settype/", err);
        self.disabled = mbconf.isConnected;
      });
    }
  }
});

var setfreq = new Vue({
  el: "#setfreq",
  data: {
    title: "",
    address: 0,
    value: "",
    step: 1,
    max: 0,
    disabled: true
  },
  computed: {
    maxValue: function () {
      return this.step ? this.max / this.step : 0;
    }
  },
  methods: {
    load: function () {
      var self = this;
      post("/freqconf/").then(function (res) {
        if (!isObject(res.data)) return;
        self.title = res.data.title;
        self.address = res.data.address;
        self.step = res.data.step;
        self.max = res.data.max;
      }).catch(function (err) {
        logFailure("/freqconf/", err);
      });
    },
    onlyDigitsAndPoint: function (event) {
      if (event.key && event.key.length === 1 && !/[0-9.]/.test(event.key)) event.preventDefault();
    },
    set: function () {
      post("/writereg/", {address: this.address, value: Number(this.value) * this.step}).catch(function (err) {
        logFailure("/writereg/", err);
      });
    }
  }
});

var seteeprom = new Vue({
  el: "#seteeprom",
  data: {
    eeprom_enabled: false,
    response: "",
    isShow: false
  },
  methods: {
    set: function () {
      var self = this;
      post("/seteeprom/", {eeprom_enabled: this.eeprom_enabled}).then(function (res) {
        self.response = res.data === "ok" ? "" : res.data;
      }).catch(function (err) {
        logFailure("/seteeprom/", err);
      });
    }
  }
});

var operation = new Vue({
  el: "#operation",
  data: {
    address: 0,
    commands: {},
    response: "",
    disabled: true
  },
  computed: {
    sortedCommands: function () {
      var commands = this.commands;
      return Object.keys(commands).map(function (k) {
        return {value: Number(k), caption: commands[k]};
      }).sort(function (a, b) { return a.value - b.value; });
    }
  },
  methods: {
    load: function () {
      var self = this;
      post("/operations/").then(function (res) {
        if (!isObject(res.data)) return;
        self.address = res.data.address;
        self.commands = isObject(res.data.bytes) ? res.data.bytes : {};
      }).catch(function (err) {
        logFailure("/operations/", err);
      });
    },
    send: function (value) {
      var self = this;
      post("/writereg/", {address: this.address, value: value}).then(function (res) {
        self.response = res.data === "ok" ? "" : String(res.data);
      }).catch(function (err) {
        logFailure("/writereg/", err);
      });
    }
  }
});

var graph = new Vue({
  el: "#graph",
  data: {
    isShow: false,
    showText: "показать",
    monitorInterval: 1000,
    address1: "",
    address2: "",
    comma1: 0,
    comma2: 0,
    color1: "",
    color2: "",
    result: {},
    isMonitor: false,
    btnText: "Запустить опрос",
    disabled_button: false,
    disabled_param1: false,
    timer: null
  },
  methods: {
    toggleShow: function () {
      this.isShow = !this.isShow;
      this.showText = this.isShow ? "cкрыть" : "показать";
    },
    start: function () {
      var self = this;
      if (this.address1 === "" && this.address2 === "") return;
      if (!this.isMonitor && !(Number(this.monitorInterval) >= 300)) return;  // the field shows the bound
      this.isMonitor = !this.isMonitor;
      if (this.isMonitor) {
        clearInterval(this.timer);
        this.btnText = "Остановить опрос";
        this.disabled_param1 = true;
        this.result = {};
        this.timer = setInterval(function () { self.tick(); }, Number(this.monitorInterval));
      } else {
        clearInterval(this.timer);
        this.timer = null;
        this.btnText = "Запустить опрос";
        this.disabled_param1 = false;
      }
      if (window.series1) this.color1 = series1.stroke.hex;
      if (window.series2) this.color2 = series2.stroke.hex;
    },
    reset: function () {
      if (window.chart) chart.data = [];
    },
    request: function (address) {
      var result = this.result;
      get("/readreg/" + address).then(function (res) {
        result[address] = typeof res.data === "number" ? res.data : null;
      }).catch(function (err) {
        logFailure("/readreg/", err);
        result[address] = null;
      });
    },
    valueOf: function (address, comma) {
      if (address === "" || !(address in this.result)) return undefined;
      var raw = this.result[address];
      if (raw === null) return undefined;
      return displayValue(raw, comma);
    },
    tick: function () {
      var now = Date.now();
      if (this.address1 !== "") this.request(this.address1);
      if (this.address2 !== "") this.request(this.address2);
      var v1 = this.valueOf(this.address1, this.comma1);
      var v2 = this.valueOf(this.address2, this.comma2);
      if (v1 === undefined && v2 === undefined) return;
      var point = {date1: now, date2: now};
      if (v1 !== undefined) point.value1 = v1;
      if (v2 !== undefined) point.value2 = v2;
      if (window.chart) chart.addData(point);
    }
  }
});

// Page load: the requests go out in this order, then the status poll runs.
params.load();
mbconfedit.load();
statusp.start();
operation.load();
setfreq.load();
disable_all(true);
graph.disabled_button = false;
