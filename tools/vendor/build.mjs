// Builds web/vendor from the packages that `npm ci` put in ./node_modules.
// Run through refresh.sh, which empties the output folder first:
//     node build.mjs OUTDIR
//
// Everything here is deterministic: the same package-lock.json gives the
// same bytes in OUTDIR (no dates, no absolute paths, sorted lists).

import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");
const outDir = path.resolve(process.argv[2] || "");
if (!process.argv[2] || !fs.existsSync(outDir)) {
  throw new Error("usage: node build.mjs OUTDIR (an existing, empty folder)");
}

const amDir = path.join(modules, "@amcharts", "amcharts4");
const amRel = (p) => path.relative(amDir, p).split(path.sep).join("/");
const exportModule = path.join(amDir, ".internal", "core", "export", "Export.js");

// Files shipped as the packages publish them, byte for byte, so they can be
// compared with the registry's copies.
const copies = [
  ["vue/dist/vue.min.js", "vue.min.js"],
  ["axios/dist/axios.min.js", "axios.min.js"],
  ["jquery/dist/jquery.min.js", "jquery.min.js"],
  ["bootstrap/dist/css/bootstrap.min.css", "bootstrap.min.css"],
  ["bootstrap/dist/js/bootstrap.bundle.min.js", "bootstrap.bundle.min.js"],
  ["feather-icons/dist/feather.min.js", "feather.min.js"],
];

// The export menu loads these only when a format needs them. Export.js asks
// for each with a dynamic import(); the key is the path it passes there,
// the value the name of the plain script under amcharts4/deps/.
const exportDeps = {
  "pdfmake/build/pdfmake.js": "pdfmake",
  "../../pdfmake/vfs_fonts": "vfs_fonts",
  "../../canvg/index.js": "canvg",
  "../../bundled/xlsx": "xlsx",
};
// Global that each deps script fills in; the loader in core.js reads it.
const depsGlobal = "am4vendorDeps";
// Property of am4core through which charts.js reaches core's modules.
const sharedKey = "__sharedModules";

// Syntax level of the bundles. The amCharts sources need ES2015; the
// browser-update notice must parse in the very browsers it warns about.
const modernTarget = "es2015";
const oldTarget = "es5";

const packagesUsed = new Map(); // package dir -> {name, version}

function readJson(p) {
  return JSON.parse(fs.readFileSync(p, "utf8"));
}

// Package that a file belongs to: the nearest package.json with a name.
// amCharts keeps its own copy of SheetJS under .internal/bundled/xlsx with
// its own package.json, which this finds too.
function owningPackage(file) {
  let dir = path.dirname(file);
  while (dir.startsWith(modules + path.sep)) {
    const pj = path.join(dir, "package.json");
    if (fs.existsSync(pj)) {
      const j = readJson(pj);
      if (j.name) return { dir, name: j.name, version: j.version };
    }
    dir = path.dirname(dir);
  }
  throw new Error("no package owns " + file);
}

function notePackage(file) {
  const p = owningPackage(file);
  packagesUsed.set(p.dir, { name: p.name, version: p.version });
  return p;
}

function noteInputs(metafile) {
  for (const input of Object.keys(metafile.inputs)) {
    if (!input.startsWith("node_modules/")) continue; // entries and modules made here
    notePackage(path.resolve(here, input));
  }
}

function banner(pkgDir) {
  const { name, version } = owningPackage(path.join(pkgDir, "package.json"));
  return `/*! ${name} ${version}, licence: licenses/${licenceName(name)}.txt */`;
}

function licenceName(pkgName) {
  // "@amcharts/amcharts4" -> "amcharts4", "@babel/runtime" -> "babel-runtime"
  const m = /^@([^/]+)\/(.+)$/.exec(pkgName);
  if (!m) return pkgName;
  return m[2].includes(m[1]) ? m[2] : `${m[1]}-${m[2]}`;
}

function write(rel, text) {
  const file = path.join(outDir, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

async function bundle(options) {
  const result = await esbuild.build({
    bundle: true,
    write: false,
    format: "iife",
    platform: "browser",
    minify: true,
    metafile: true,
    legalComments: "eof",
    logLevel: "warning",
    absWorkingDir: here,
    ...options,
  });
  if (result.outputFiles.length !== 1) throw new Error("expected one output file");
  noteInputs(result.metafile);
  return { text: result.outputFiles[0].text, metafile: result.metafile };
}

function dynamicImports(metafile) {
  const found = [];
  for (const [input, info] of Object.entries(metafile.inputs)) {
    for (const imp of info.imports) {
      if (imp.kind === "dynamic-import") found.push(`${input} -> ${imp.path}`);
    }
  }
  return found;
}

// ---------------------------------------------------------------- copies

function copyFiles() {
  for (const [from, to] of copies) {
    const src = path.join(modules, from);
    notePackage(src);
    write(to, fs.readFileSync(src));
  }
  // bootstrap.bundle.min.js carries Popper inside it; its package is pinned
  // to the same version so that its licence can be shipped alongside.
  const embedded = /create and place poppers[^\n]*\n[^\n]*@version ([0-9.]+)/.exec(
    fs.readFileSync(path.join(modules, "bootstrap/dist/js/bootstrap.bundle.js"), "utf8"));
  const popper = readJson(path.join(modules, "popper.js/package.json"));
  if (!embedded || embedded[1] !== popper.version) {
    throw new Error(`bootstrap bundle embeds Popper ${embedded && embedded[1]}, package.json pins ${popper.version}`);
  }
  packagesUsed.set(path.join(modules, "popper.js"), { name: popper.name, version: popper.version });
}

// ------------------------------------------------------- browser-update

// The package's classic loader (scripts/update.min.js) pulls the notice's
// code from its authors' web site at run time. The npm build used here has
// the notice code in it, so it runs from this one file. Two more things in
// it would reach that site, and both are switched off:
//  - test mode (page address ending in #test-bu) appends a script from
//    there: dont_show_debuginfo keeps that from happening;
//  - the notice's browser icon is a background image from there: the rule
//    is replaced by one that hides the icon.
// Left in place are only links that the user may follow (the "update"
// button) and the default of op.domain, which only that test script used.
async function buildBrowserUpdate() {
  const pkgDir = path.join(modules, "browser-update");
  const iconRule = ".buorg-icon {width: 22px; height: 16px; vertical-align: middle; position: relative; top: -0.05em; display: inline-block; background: no-repeat 0px center url(https://browser-update.org/static/img/small/' + bb.n + '.png);}";
  const testScript = 'if (op.test && !op.dont_show_debuginfo) {\n    var e = document.createElement("script");';
  const patch = {
    name: "browser-update-local",
    setup(b) {
      b.onLoad({ filter: /[\\/]browser-update[\\/]update\.npm\.full\.js$/ }, (args) => {
        let src = fs.readFileSync(args.path, "utf8").replace(/\r\n/g, "\n"); // published with CRLF
        const count = (s) => src.split(s).length - 1;
        if (count(iconRule) !== 1) throw new Error("browser-update: icon rule not found, recheck the patch");
        if (count('createElement("script")') !== 1 || count(testScript) !== 1) {
          throw new Error("browser-update: script loads changed, recheck what this build switches off");
        }
        src = src.replace(iconRule, ".buorg-icon {display: none;}");
        return { contents: src, loader: "js" };
      });
    },
  };
  const entry = [
    'var show = require("browser-update/update.npm.full.js");',
    // Same contract as the classic loader: the page sets window.$buoop before
    // this script runs, after the document has been parsed.
    "var op = window.$buoop || {};",
    "op.dont_show_debuginfo = true;",
    "show(op);",
  ].join("\n");
  const { text } = await bundle({
    stdin: { contents: entry, resolveDir: here, sourcefile: "update-entry.js", loader: "js" },
    target: oldTarget,
    banner: { js: banner(pkgDir) },
    plugins: [patch],
  });
  for (const bad of ["update.show", "static/img", "/cnt?"]) {
    if (text.includes(bad)) throw new Error("browser-update output still refers to " + bad);
  }
  write("update.min.js", text);
}

// ------------------------------------------------------------- amCharts

// charts.js must not carry its own copy of core: the two would keep
// separate registries, themes and options, and classes from one would not
// be instances of the other's. So in the charts build every import that
// reaches into core is turned into a lookup in am4core.__sharedModules, a
// table that the core build exports with exactly the modules charts asked
// for (collected while building charts, which therefore goes first).
async function buildAmcharts() {
  const coreDir = path.join(amDir, ".internal", "core") + path.sep;
  const isCore = (p) => p.startsWith(coreDir) || p.startsWith(path.join(amDir, "lang") + path.sep)
    || p === path.join(amDir, "core.js");
  const shared = new Set();

  const toCore = {
    name: "charts-use-global-core",
    setup(b) {
      b.onResolve({ filter: /^\./ }, async (args) => {
        if (args.pluginData === "inner" || isCore(args.importer)) return undefined;
        const r = await b.resolve(args.path, {
          resolveDir: args.resolveDir, importer: args.importer, kind: args.kind, pluginData: "inner",
        });
        if (r.errors.length) return { errors: r.errors };
        if (!isCore(r.path)) return { path: r.path, sideEffects: r.sideEffects };
        const key = amRel(r.path);
        shared.add(key);
        return { path: key, namespace: "am4core-shared" };
      });
      b.onResolve({ filter: /^am4core-lookup$/ }, () => ({ path: "lookup", namespace: "am4core-shared" }));
      b.onLoad({ filter: /.*/, namespace: "am4core-shared" }, (args) => {
        if (args.path === "lookup") {
          return {
            loader: "js",
            contents: `module.exports = function (key) {
  var core = window.am4core, m = core && core.${sharedKey} && core.${sharedKey}[key];
  if (!m) throw new Error("amcharts4/charts.js needs amcharts4/core.js of the same build, loaded first (" + key + ")");
  return m;
};`,
          };
        }
        return { loader: "js", contents: `module.exports = require("am4core-lookup")(${JSON.stringify(args.path)});` };
      });
    },
  };

  const charts = await bundle({
    entryPoints: [path.join(amDir, "charts.js")],
    globalName: "am4charts",
    target: modernTarget,
    banner: { js: banner(amDir) },
    plugins: [toCore],
  });
  const leaked = Object.keys(charts.metafile.inputs).filter((i) => !i.includes(":") && isCore(path.resolve(here, i)));
  if (leaked.length) throw new Error("charts bundle holds core modules: " + leaked.join(", "));
  if (dynamicImports(charts.metafile).length) throw new Error("charts bundle has dynamic imports");

  // Export.js loads its heavy helpers with import(). Bundled as they are,
  // they would land inside core.js; each is replaced by a call that adds a
  // <script> for amcharts4/deps/NAME.js and resolves with what it defines.
  const depsLoader = {
    name: "export-deps-on-demand",
    setup(b) {
      b.onLoad({ filter: /[\\/]core[\\/]export[\\/]Export\.js$/ }, (args) => {
        if (args.path !== exportModule) return undefined;
        const seen = new Set();
        let src = fs.readFileSync(args.path, "utf8");
        src = src.replace(/\bimport\(\s*(?:\/\*[\s\S]*?\*\/\s*)?(["'])([^"']+)\1\s*\)/g, (m, q, importPath) => {
          if (!(importPath in exportDeps)) throw new Error("Export.js imports an unknown helper: " + importPath);
          seen.add(importPath);
          return `__loadVendorDep(${JSON.stringify(exportDeps[importPath])})`;
        });
        if (seen.size !== Object.keys(exportDeps).length) {
          throw new Error("Export.js no longer imports all of: " + Object.keys(exportDeps).join(", "));
        }
        src = 'import { loadVendorDep as __loadVendorDep } from "am4-vendor-deps";\n' + src;
        return { contents: src, loader: "js", resolveDir: path.dirname(args.path) };
      });
      b.onResolve({ filter: /^am4-vendor-deps$/ }, () => ({ path: "loader", namespace: "am4-vendor-deps" }));
      b.onLoad({ filter: /.*/, namespace: "am4-vendor-deps" }, () => ({
        loader: "js",
        // Runs while core.js itself is being executed, when
        // document.currentScript is core.js; deps/ sits beside it.
        contents: `
var depsBase = (function () {
  var s = document.currentScript, all, i;
  if (!s || !s.src) {
    all = document.getElementsByTagName("script");
    for (i = all.length - 1; i >= 0; i--) {
      if (/amcharts4\\/core\\.js([?#]|$)/.test(all[i].src)) { s = all[i]; break; }
    }
  }
  return s && s.src ? s.src.replace(/[?#].*$/, "").replace(/[^\\/]*$/, "") + "deps/" : null;
})();
var pending = {};
export function loadVendorDep(name) {
  if (!pending[name]) {
    pending[name] = new Promise(function (resolve, reject) {
      if (depsBase === null) {
        reject(new Error("amcharts4: cannot tell where core.js was loaded from"));
        return;
      }
      var s = document.createElement("script");
      s.src = depsBase + name + ".js";
      s.onload = function () {
        var all = window.${depsGlobal}, m = all && all[name];
        if (m) resolve(m);
        else reject(new Error(s.src + " did not define " + name));
      };
      s.onerror = function () {
        delete pending[name]; // a later export may try again
        reject(new Error("cannot load " + s.src));
      };
      document.head.appendChild(s);
    });
  }
  return pending[name];
}
`,
      }));
    },
  };

  const keys = [...shared].sort();
  const entry = [
    'export * from "./core.js";',
    ...keys.map((k, i) => `import * as m${i} from ${JSON.stringify("./" + k)};`),
    `export var ${sharedKey} = {`,
    ...keys.map((k, i) => `  ${JSON.stringify(k)}: m${i},`),
    "};",
  ].join("\n");
  const core = await bundle({
    stdin: { contents: entry, resolveDir: amDir, sourcefile: "core-entry.js", loader: "js" },
    globalName: "am4core",
    target: modernTarget,
    banner: { js: banner(amDir) },
    plugins: [depsLoader],
  });
  const dyn = dynamicImports(core.metafile);
  if (dyn.length) throw new Error("core bundle still has dynamic imports:\n" + dyn.join("\n"));

  write("amcharts4/core.js", core.text);
  write("amcharts4/charts.js", charts.text);
  return { core: core.metafile };
}

// The chart's Russian captions (export menu, zoom button, scroll bar hints,
// month and day names): amCharts' own locale, which it ships as an ES module
// only, as a plain script defining am4lang_ru_RU, the global that amCharts'
// own script builds of its locales define. The page hands it to the chart
// before drawing.
async function buildAmchartsLocale() {
  const { text } = await bundle({
    stdin: {
      contents: 'import locale from "./lang/ru_RU.js";\nwindow.am4lang_ru_RU = locale;\n',
      resolveDir: amDir,
      sourcefile: "locale-entry.js",
      loader: "js",
    },
    target: modernTarget,
    banner: { js: banner(amDir) },
  });
  write("amcharts4/lang/ru_RU.js", text);
}

// Each helper becomes a plain script that stores, in am4vendorDeps.NAME,
// the value that import() of the same path would have given Export.js:
// for an ES module its namespace (vfs_fonts and canvg are read through
// .default, xlsx through its named exports), for CommonJS its
// module.exports (pdfmake, whose vfs the export code assigns to).
async function buildExportDeps(coreMeta) {
  const coreInputs = new Set(Object.keys(coreMeta.inputs).map((i) => path.resolve(here, i)));
  for (const [importPath, name] of Object.entries(exportDeps).sort((a, b) => a[1].localeCompare(b[1]))) {
    let resolved = null;
    const asInExport = {
      name: "resolve-like-export",
      setup(b) {
        b.onResolve({ filter: /^dep:/ }, async () => {
          const r = await b.resolve(importPath, { resolveDir: path.dirname(exportModule), importer: exportModule, kind: "dynamic-import" });
          if (r.errors.length) return { errors: r.errors };
          resolved = r.path;
          return { path: r.path };
        });
      },
    };
    const dep = await bundle({
      entryPoints: ["dep:" + name],
      globalName: `${depsGlobal}.${name}`,
      target: modernTarget,
      plugins: [asInExport],
    });
    if (coreInputs.has(resolved)) throw new Error(`${name} ended up inside core.js`);
    const owner = owningPackage(resolved);
    write(`amcharts4/deps/${name}.js`, banner(owner.dir) + "\n" + dep.text);
  }
}

// ------------------------------------------------------------- licences

function licenceFiles(dir) {
  return fs.readdirSync(dir).filter((f) => /^(licen[cs]e|copying)([.-].*)?$/i.test(f)).sort();
}

function writeLicences() {
  const written = new Map();
  const entries = [...packagesUsed.entries()].sort((a, b) => a[1].name.localeCompare(b[1].name));
  for (const [dir, { name, version }] of entries) {
    const base = licenceName(name);
    if (written.has(base)) throw new Error(`two packages want licenses/${base}.txt: ${written.get(base)} and ${name}@${version}`);
    written.set(base, `${name}@${version}`);
    let text;
    const files = licenceFiles(dir);
    if (files.length) {
      text = fs.readFileSync(path.join(dir, files[0]));
    } else if (name === "popper.js") {
      // This release ships its licence only as the header of its builds.
      const src = fs.readFileSync(path.join(dir, "dist/umd/popper.js"), "utf8");
      const m = /^\/\*\*![\s\S]*?\*\//.exec(src);
      if (!m || !/Permission is hereby granted/.test(m[0])) throw new Error("popper.js: licence header not found");
      text = m[0] + "\n";
    } else {
      throw new Error(`${name}@${version} (${path.relative(here, dir)}) has no licence file`);
    }
    write(`licenses/${base}.txt`, text);
    if (name === "@amcharts/amcharts4") {
      // amCharts lists the third-party code it carries (canvg among them,
      // which has no licence file of its own in the package).
      write(`licenses/${base}-third-party.txt`, fs.readFileSync(path.join(dir, "LICENSE-3RD-PARTY.md")));
    }
  }
}

copyFiles();
await buildBrowserUpdate();
const { core } = await buildAmcharts();
await buildExportDeps(core);
await buildAmchartsLocale();
writeLicences();
