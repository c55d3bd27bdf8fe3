// The live chart's drawing part: two step lines over a date axis, a cursor,
// a scroll bar and the export menu. The sampling part is the graph
// component (components/graph.js), which appends points to `chart` and
// names the series after their registers.
"use strict";

var chart = null;
var series1 = null;
var series2 = null;

function stepSeries(name, color) {
  var s = chart.series.push(new am4charts.StepLineSeries());
  s.dataFields.valueY = "value" + name;
  s.dataFields.dateX = "date" + name;
  s.tooltipText = "{value" + name + "}";
  s.stroke = am4core.color(color);
  s.fill = am4core.color(color);
  return s;
}

// amCharts puts a time label at every grid line and at the edges of the
// skipped periods, and lets labels overlap where those come close (its
// documentation of skipEmptyPeriods says so); on a phone the times ran into
// each other. After the axis is drawn, a label that would overlap the one
// before it is hidden.
function hideOverlappingLabels(axis) {
  var shown = [];
  axis.renderer.labels.each(function (label) {
    var node = label.group.node;
    node.style.visibility = "";
    var box = node.getBoundingClientRect();
    if (box.width > 0) shown.push({node: node, left: box.left, right: box.right});
  });
  shown.sort(function (a, b) { return a.left - b.left; });
  var edge = -Infinity;
  shown.forEach(function (s) {
    if (s.left < edge + 4) {
      s.node.style.visibility = "hidden";
    } else {
      edge = s.right;
    }
  });
}

// The points as a CSV file that a spreadsheet on a Russian desktop opens
// right: ";" between cells, a decimal comma, local times with their offset,
// a column for each series named (the exporter adds the byte-order mark).
function pointsCsv() {
  var columns = [{series: series1, field: "value1"}, {series: series2, field: "value2"}].filter(function (c) {
    return c.series.name;
  });
  var lines = [["Время"].concat(columns.map(function (c) { return c.series.name; })).join(";")];
  chart.data.forEach(function (p) {
    var cells = [Panel.localTime(new Date(p.date1))];
    columns.forEach(function (c) {
      cells.push(p[c.field] === undefined ? "" : String(p[c.field]).replace(".", ","));
    });
    lines.push(cells.join(";"));
  });
  return lines.join("\r\n") + "\r\n";
}

// The charting library is most of the panel's weight and the charts start
// hidden: it is fetched the first time a chart is shown, in order.
var chartLibrary = ["vendor/amcharts4/core.js", "vendor/amcharts4/charts.js", "vendor/amcharts4/lang/ru_RU.js"];
var libraryLoading = null;
var chartLoading = null;

function loadChartLibrary() {
  if (libraryLoading) return libraryLoading;
  libraryLoading = chartLibrary.reduce(function (done, src) {
    return done.then(function () {
      return new Promise(function (resolve, reject) {
        var script = document.createElement("script");
        script.src = src;
        script.onload = resolve;
        script.onerror = function () { reject(new Error("не загружен " + src)); };
        document.head.appendChild(script);
      });
    });
  }, Promise.resolve()).then(function () {
    return new Promise(function (resolve) {
      am4core.ready(function () {
        // Russian captions for everything the library draws, its export
        // menu included; set before any chart, which takes the locale when
        // created.
        am4core.options.defaultLocale = am4lang_ru_RU;
        resolve();
      });
    });
  });
  libraryLoading.catch(function () { libraryLoading = null; });  // a later show tries again
  return libraryLoading;
}

// The live chart, drawn once the library is in.
function loadChart() {
  if (chartLoading) return chartLoading;
  chartLoading = loadChartLibrary().then(function () { drawChart(); });
  chartLoading.catch(function () { chartLoading = null; });
  return chartLoading;
}

// The live chart keeps the last half hour and draws at most 5,000 points:
// a chart that kept every point slowed the page to a crawl within a day.
var chartKeepMs = 30 * 60 * 1000;
var chartMostPoints = 5000;

function pointTime(p) {
  return p.date1 !== undefined ? p.date1 : p.date2;
}

// How many points, from the first, are older than the kept half hour at
// `now` (points in the order they came).
function agedPoints(points, now) {
  var n = 0;
  while (n < points.length && pointTime(points[n]) < now - chartKeepMs) n++;
  return n;
}

// The points the live chart keeps at `now`: none older than the half hour;
// of more than chartMostPoints, the newest half as they came and the older
// ones thinned evenly to the other half. The newest point is always kept.
// A new array; the points themselves are not changed.
function capPoints(points, now) {
  var young = points.slice(agedPoints(points, now));
  if (young.length <= chartMostPoints) return young;
  var recent = Math.floor(chartMostPoints / 2);
  var older = young.slice(0, young.length - recent);
  var room = chartMostPoints - recent;
  var thinned = [];
  var step = older.length / room;
  for (var i = 0; i < room; i++) thinned.push(older[Math.floor(i * step)]);
  return thinned.concat(young.slice(young.length - recent));
}

// A new point onto the live chart: the points past the half hour go with
// it, and once there are too many the older ones are thinned (a redraw of
// the whole chart, seldom needed).
function addPoint(point) {
  var data = chart.data;
  var aged = agedPoints(data, pointTime(point));
  if (data.length - aged + 1 > chartMostPoints) {
    chart.data = capPoints(data.concat([point]), pointTime(point));
  } else {
    chart.addData(point, aged);
  }
}

function drawChart() {
  chart = am4core.create("chartdiv", am4charts.XYChart);
  chart.data = [];

  var dateAxis = chart.xAxes.push(new am4charts.DateAxis());
  dateAxis.skipEmptyPeriods = true;
  dateAxis.dateFormats.setKey("millisecond", "HH:mm:ss.SSS");
  dateAxis.periodChangeDateFormats.setKey("millisecond", "HH:mm:ss.SSS");
  dateAxis.dateFormats.setKey("second", "HH:mm:ss");
  dateAxis.periodChangeDateFormats.setKey("second", "HH:mm:ss");
  dateAxis.events.on("validated", function () { hideOverlappingLabels(dateAxis); });

  var valueAxis = chart.yAxes.push(new am4charts.ValueAxis());
  valueAxis.min = 0;

  series1 = stepSeries("1", "red");
  series1.tooltip.pointerOrientation = "vertical";
  series2 = stepSeries("2", "green");

  chart.cursor = new am4charts.XYCursor();
  chart.cursor.xAxis = dateAxis;
  chart.cursor.snapToSeries = series1;

  chart.scrollbarX = new am4core.Scrollbar();

  chart.exporting.menu = new am4core.ExportMenu();
  chart.exporting.menu.align = "right";
  chart.exporting.menu.verticalAlign = "bottom";
  // Every file is named after the model and the moment of its export.
  chart.exporting.adapter.add("filePrefix", function (x) {
    x.filePrefix = "chart-" + Panel.store.type.replace(/\s/g, "-") + "-" + Panel.fileTime(new Date());
    return x;
  });
  chart.exporting.adapter.add("exportFunction", function (x) {
    if (x.type === "csv") {
      x.func = function () {
        return "data:text/csv;charset=utf-8," + encodeURIComponent(pointsCsv());
      };
    }
    return x;
  });
}

// ---- The chart of a kept record: a fault's seconds around it, a trace ----

// The charts of records by the element they are drawn in; a new chart in an
// element disposes of the one before it.
var recordCharts = {};

// What a record's chart shows: its samples as rows over the seconds from
// the moment (the fault, or a trace's trigger) and a line for each value.
// A fault record: every monitored value by its name and unit, and the status
// word on an axis of its own; a trace: each register it read. Pure, for
// both shapes of "samples".
function recordLines(record) {
  var samples = Array.isArray(record.samples) ? record.samples : [];
  var lines = [];  // {field, name, word}
  var rows = [];
  var seconds = function (t) { return Math.round(t * 1000) / 1000; };
  if (samples.length > 0 && Panel.isObject(samples[0].values)) {
    // A trace counts from its start: the trigger's sample becomes 0.
    var at = record.trigger_index;
    var origin = typeof at === "number" && samples[at] ? samples[at].t : 0;
    Object.keys(samples[0].values).forEach(function (a) {
      lines.push({field: "r" + a, name: "Регистр " + a, word: false});
    });
    samples.forEach(function (s) {
      var row = {t: seconds(s.t - origin)};
      Object.keys(s.values || {}).forEach(function (a) { row["r" + a] = s.values[a]; });
      rows.push(row);
    });
  } else {
    var names = record.monitor_names || {};
    var first = samples.length > 0 && Panel.isObject(samples[0].monitor) ? samples[0].monitor : {};
    Object.keys(first).forEach(function (a) {
      var n = names[a] || {};
      var name = n.name ? String(n.name) : "Регистр " + a;
      if (n.unit) name += ", " + n.unit;
      lines.push({field: "m" + a, name: name, word: false});
    });
    lines.push({field: "status", name: "Слово состояния", word: true});
    samples.forEach(function (s) {
      var row = {t: seconds(s.t), status: s.status};
      Object.keys(s.monitor || {}).forEach(function (a) { row["m" + a] = s.monitor[a]; });
      rows.push(row);
    });
  }
  return {rows: rows, lines: lines};
}

// Colours far enough apart to tell a record's lines by (the library's own
// sequence gives neighbouring lines near shades of one hue); no red, which
// marks the moment.
var recordColors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"];

// Draws the record in the element `div` as step lines over seconds, the
// moment marked by a vertical line at 0 captioned `mark`. REQUIRES: the
// library loaded (loadChartLibrary).
function drawRecordChart(div, record, mark) {
  if (recordCharts[div]) recordCharts[div].dispose();
  var shape = recordLines(record);
  var c = am4core.create(div, am4charts.XYChart);
  recordCharts[div] = c;
  c.data = shape.rows;
  var x = c.xAxes.push(new am4charts.ValueAxis());
  x.title.text = "Время, с";
  var y = c.yAxes.push(new am4charts.ValueAxis());
  var words = null;
  shape.lines.forEach(function (l, i) {
    var s = c.series.push(new am4charts.StepLineSeries());
    s.dataFields.valueX = "t";
    s.dataFields.valueY = l.field;
    s.name = l.name;
    s.stroke = am4core.color(recordColors[i % recordColors.length]);
    s.fill = s.stroke;
    s.tooltipText = "{name}: {valueY}";
    if (l.word) {
      // A word's value says nothing of the monitored values' scale.
      if (words === null) {
        words = c.yAxes.push(new am4charts.ValueAxis());
        words.renderer.opposite = true;
        words.renderer.grid.template.disabled = true;
      }
      s.yAxis = words;
    }
  });
  var moment = x.axisRanges.create();
  moment.value = 0;
  moment.grid.stroke = am4core.color("red");
  moment.grid.strokeWidth = 2;
  moment.grid.strokeOpacity = 1;
  moment.label.text = mark;
  moment.label.fill = am4core.color("red");
  moment.label.inside = true;
  moment.label.valign = "top";
  c.legend = new am4charts.Legend();
  c.cursor = new am4charts.XYCursor();
  return c;
}
