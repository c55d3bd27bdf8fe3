#!/usr/bin/env bash
# Rebuilds web/vendor, the browser libraries of the control panel, from the
# npm packages pinned in package.json / package-lock.json beside this file.
#
# Run it after changing a pinned version (edit package.json, then
# `npm install --ignore-scripts` here to update the lock) and commit the
# lock together with the new web/vendor. Running it again on the same lock
# gives byte-identical files, so `git status` shows whether web/vendor is
# in step with the lock.
#
# What it does:
#  - `npm ci` into tools/vendor/node_modules (git-ignored); install scripts
#    are skipped, nothing here needs them;
#  - deletes web/vendor and fills it again (build.mjs does the work):
#      * copied as published: vue.min.js (full build with the template
#        compiler), axios.min.js, jquery.min.js, bootstrap.min.css,
#        bootstrap.bundle.min.js (Popper inside), feather.min.js;
#      * update.min.js: the browser-update notice bundled with esbuild into
#        one plain script that reads window.$buoop and shows the notice from
#        its own code; the classic loader would fetch the notice code from
#        the project's web site instead. Test mode's extra script and the
#        remotely hosted browser icon are switched off as well, so the only
#        outside address left is the link behind the "update" button;
#      * amcharts4/core.js and charts.js: amCharts ships ES modules only;
#        esbuild turns them into plain scripts defining am4core and
#        am4charts. charts.js holds no copy of core: its imports of core
#        modules are looked up in am4core.__sharedModules, which core.js
#        exports for exactly those modules; so core.js must be loaded first
#        and both files must come from the same run of this script;
#      * amcharts4/lang/ru_RU.js: amCharts' Russian locale (an ES module in
#        the package) as a plain script defining am4lang_ru_RU;
#      * amcharts4/deps/*.js: pdfmake, its fonts (vfs_fonts), xlsx and canvg,
#        which the export menu loads only when a format needs them. In
#        core.js each of the export code's import() calls is replaced by a
#        loader that adds <script src=".../amcharts4/deps/NAME.js">, the
#        folder found from core.js's own address, and reads the module from
#        window.am4vendorDeps.NAME;
#      * licenses/NAME.txt: the licence of every package whose code is in
#        web/vendor, including those bundled into the files above.
#
# Needs node and npm, and access to the npm registry.

set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(cd "$here/../.." && pwd)/web/vendor"

umask 022
cd "$here"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error

rm -rf "$out"
mkdir -p "$out"
node "$here/build.mjs" "$out"

(cd "$out" && find . -type f | LC_ALL=C sort | xargs ls -l | awk '{ printf "%10d  %s\n", $5, $9 }')
