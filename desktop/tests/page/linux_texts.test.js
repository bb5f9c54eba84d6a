// The page's texts in their Linux form: the firewall is the system's, the
// permission is an administrator password, the tray lives in the panel, and
// the folder layout is changed in the settings.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

const STRINGS = h.loadStrings();

const LINUX_ROWS = [
  ["firewall.hint", "The firewall blocks incoming connections until Lumidock is allowed through. “Allow” adds that rule – the system asks once for an administrator password. The rule opens Lumidock’s port only; every connection is still checked against the phone’s key.",
   "Die Firewall blockiert eingehende Verbindungen, bis Lumidock freigegeben ist. „Erlauben“ legt diese Regel an – das System fragt dafür einmal nach einem Administrator-Passwort. Die Regel öffnet nur den Port von Lumidock; jede Verbindung wird weiterhin am Schlüssel des Handys geprüft."],
  ["firewall.skip_hint", "If you skip, the phone cannot connect while the firewall blocks – the pairing and settings windows offer “Allow” again.",
   "Beim Überspringen erreicht das Handy diesen PC nicht, solange die Firewall blockiert – Pairing- und Einstellungsfenster bieten „Erlauben“ erneut an."],
  ["firewall.working", "Waiting for the system …",
   "Warte auf das System …"],
  ["firewall.blocked", "The firewall is blocking incoming connections – the phone cannot reach this PC.",
   "Die Firewall blockiert eingehende Verbindungen – das Handy erreicht diesen PC nicht."],
  ["wizard.day_folders_hint", "Useful for very large collections. Can be changed later in the settings – existing files are then re-sorted.",
   "Für sehr viele Fotos sinnvoll. Lässt sich später in den Einstellungen ändern – vorhandene Dateien werden dann umsortiert."],
  ["wizard.background_hint", "Lumidock then runs in the background – you will find it in the system tray of the panel.",
   "Lumidock läuft danach im Hintergrund – du findest es im Infobereich der Kontrollleiste."],
  ["pair.background_hint", "“Close” only closes this window – Lumidock keeps running in the system tray of the panel.",
   "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Infobereich der Kontrollleiste weiter."],
  ["wizard.background_hint_no_tray", "Lumidock then runs in the background – start Lumidock again from the application menu to open its window.",
   "Lumidock läuft danach im Hintergrund – starte Lumidock im Anwendungsmenü erneut, um sein Fenster zu öffnen."],
  ["pair.background_hint_no_tray", "“Close” only closes this window – Lumidock keeps running in the background; start it again from the application menu to open its window.",
   "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Hintergrund weiter; starte es im Anwendungsmenü erneut, um sein Fenster zu öffnen."],
];

test("the rows that differ on Linux have their Linux wording", () => {
  for (const [key, en, de] of LINUX_ROWS) {
    assert.equal(STRINGS.en[key], en, key);
    assert.equal(STRINGS.de[key], de, key);
  }
});

test("no text names Windows or a corner of the screen", () => {
  for (const lang of ["en", "de"]) {
    for (const [key, text] of Object.entries(STRINGS[lang])) {
      assert.doesNotMatch(text, /Windows|bottom right|unten rechts|Pairing-Fenster|pairing window/, `${lang} ${key}`);
    }
  }
});
