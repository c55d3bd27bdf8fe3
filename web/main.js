// The control panel's start: every declared component mounted on its
// element, then the page's first requests.
"use strict";

(function () {
  Panel.components.forEach(function (c) {
    // Each component is reachable by its name, from the browser's console
    // as from the browser tests.
    window[c.name] = new Vue(c.options);
  });

  // Page load: the requests go out in this order, then the status poll runs.
  // Once the account is known every component is drawn again, so that the
  // controls its role may not use are locked.
  var store = Panel.store;
  store.loadAccount().then(function () {  // "/account/"
    Panel.components.forEach(function (c) {
      window[c.name].$forceUpdate();
    });
  });
  store.loadTable();          // "/params/"
  store.reloadLine();         // "/mbconfig/" for the form, then for the card
  store.startStatusPoll();    // "/status/", now and every statusInterval
  store.reloadDescriptors();  // "/operations/", then "/freqconf/"
})();
