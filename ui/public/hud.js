// The HUD pill: mirrors the dictation phase and shows the last error. A plain script (no module,
// no bundle): it takes the event interface the shell injects before page scripts run, and does
// nothing else. Texts are Spanish only.
"use strict";
(function () {
  var LABELS = {
    recording: "Escuchando…",
    transcribing: "Transcribiendo…",
    enhancing: "Mejorando con IA…",
    inserting: "Insertando…",
    error: "Ocurrió un problema",
  };
  var BUSY = { transcribing: true, enhancing: true, inserting: true };

  // How the pill may set its text, roomiest first (classes on the pill, styled in hud.html).
  var FITS = ["", "three-lines", "three-lines small-type"];

  var lastError = LABELS.error;
  var pill = document.querySelector(".hud");
  var dot = document.getElementById("dot");
  var label = document.getElementById("label");

  function labelFor(phase) {
    if (phase === "error") return lastError;
    if (typeof phase === "string" && Object.prototype.hasOwnProperty.call(LABELS, phase)) return LABELS[phase];
    return String(phase);
  }

  // Takes the roomiest look whose lines hold the whole text; the clamp's ellipsis is left only
  // for a text that not even the smallest look holds.
  function fitLabel() {
    for (var i = 0; i < FITS.length; i++) {
      pill.className = FITS[i] ? "hud " + FITS[i] : "hud";
      if (label.scrollHeight <= label.clientHeight) return;
    }
  }

  function apply(phase) {
    // Idle hides the panel; the hidden page keeps what it showed last.
    if (phase === "idle") return;
    label.textContent = labelFor(phase);
    fitLabel();
    dot.classList.toggle("error", phase === "error");
    dot.classList.toggle("busy", typeof phase === "string" && Object.prototype.hasOwnProperty.call(BUSY, phase));
  }

  var sonvar = window.__SONVAR__;
  var events = sonvar && sonvar.event;
  if (!events || typeof events.listen !== "function") return;

  function ignore() {}
  // "phase_error" first: the controller sends it right before "phase" "error".
  Promise.resolve(
    events.listen("phase_error", function (event) {
      var message = event && event.payload;
      lastError = typeof message === "string" && message !== "" ? message : LABELS.error;
    }),
  ).catch(ignore);
  Promise.resolve(
    events.listen("phase", function (event) {
      apply(event && event.payload);
    }),
  ).catch(ignore);
})();
