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

// The charting library is most of the panel's weight and the chart starts
// hidden: it is fetched the first time the chart is shown, in order, and
// the chart drawn once it is in.
var chartLibrary = ["vendor/amcharts4/core.js", "vendor/amcharts4/charts.js", "vendor/amcharts4/lang/ru_RU.js"];
var chartLoading = null;

function loadChart() {
  if (chartLoading) return chartLoading;
  chartLoading = chartLibrary.reduce(function (done, src) {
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
    return new Promise(function (resolve) { am4core.ready(function () { drawChart(); resolve(); }); });
  });
  chartLoading.catch(function () { chartLoading = null; });  // a later show tries again
  return chartLoading;
}

function drawChart() {
  // Russian captions for everything the library draws, its export menu
  // included; set before the chart, which takes the locale when created.
  am4core.options.defaultLocale = am4lang_ru_RU;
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
