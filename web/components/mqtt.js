// The card "MQTT": how the link to the fleet's broker is, shown only when the
// configuration names a broker; asked again every few seconds, since the
// link comes and goes on its own.
"use strict";

Panel.component("mqtt", {
  el: "#mqtt",
  mixins: [Panel.statusCard("/mqtt/")]
});
