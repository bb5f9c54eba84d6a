// The page's own texts in English and German. The shell chooses the language
// (get_locale) so that the tray and the windows always agree; English is the
// fallback for a missing language or key.
const STRINGS = {
  en: {
    "wizard.title": "Set up Lumidock",
    "wizard.subtitle": "A few steps, then everything runs by itself.",
    "steps.target": "Target folder",
    "steps.firewall": "Firewall",
    "steps.phone": "Connect phone",
    "firewall.title": "Let the phone reach this PC",
    "firewall.hint": "The firewall blocks incoming connections until Lumidock is allowed through. “Allow” adds that rule – the system asks once for an administrator password. The rule opens Lumidock’s port only; every connection is still checked against the phone’s key.",
    "firewall.allow": "Allow",
    "firewall.skip": "Skip",
    "firewall.skip_hint": "If you skip, the phone cannot connect while the firewall blocks – the pairing and settings windows offer “Allow” again.",
    "firewall.working": "Waiting for the system …",
    "firewall.blocked": "The firewall is blocking incoming connections – the phone cannot reach this PC.",
    "firewall.still_blocked": "Still blocked – please try again.",
    "wizard.where": "Where should the photos go?",
    "wizard.where_hint": "All photos and videos from the phone end up here – sorted by device, year and month. Nothing is ever deleted from the PC.",
    "wizard.config_unreadable": "The previous settings could not be read. They were kept as {path} – the settings below start afresh.",
    "wizard.target": "Target folder",
    "wizard.pick": "Choose folder…",
    "wizard.pick_title": "Choose target folder",
    "wizard.server_name": "Name of this PC (what the phone will show)",
    "advanced": "Advanced",
    "wizard.day_folders": "One folder per capture day (<code>2026/2026-02-26</code>) instead of per month (<code>2026/2026-02</code>)",
    "wizard.day_folders_hint": "Useful for very large collections. Can be changed later in the settings – existing files are then re-sorted.",
    "next": "Next",
    "wizard.connect": "Now connect the phone",
    "wizard.connect_hint": "Scan this code with the phone’s camera – the first time it takes you to the install page; once the app is installed, the same code connects phone and PC. Both devices must be on your home network (phone on Wi-Fi; a PC wired to the same router is fine).",
    "qr.label": "QR code for connecting",
    "qr.fallback": "No QR scanner? Code as text",
    "wizard.later": "Connect later",
    "done": "Done",
    "wizard.background_hint": "Lumidock then runs in the background – you will find it in the system tray of the panel.",
    "wizard.background_hint_no_tray": "Lumidock then runs in the background – start Lumidock again from the application menu to open its window.",
    "pair.title": "Connect a new device",
    "pair.title_paired": "“{name}” is connected",
    "pair.title_receiving": "Backup in progress",
    "pair.more": "Connect another device",
    "settings.title": "Settings",
    "settings.folder": "Your photos are in",
    "settings.move_hint": "Files that are already backed up stay where they are – new backups go to the new folder.",
    "settings.saved": "Saved – the server is now running with the new settings.",
    "save": "Save",
    "pair.hint": "Scan this code with the phone’s camera – the first time it takes you to the install page; once the app is installed, the same code connects phone and PC.",
    "pair.background_hint": "“Close” only closes this window – Lumidock keeps running in the system tray of the panel.",
    "pair.background_hint_no_tray": "“Close” only closes this window – Lumidock keeps running in the background; start it again from the application menu to open its window.",
    "layout.title": "Folder structure",
    "layout.month": "Per month – <code>2026/2026-02/</code>",
    "layout.day": "Per capture day – <code>2026/2026-02-26/</code>",
    "layout.hint": "When switching, files that are already backed up are moved into the new structure (never deleted).",
    "layout.working": "Re-sorting …",
    "layout.result": "Done: {moved} moved, {unchanged} already in place, {missing} no longer at the old location",
    "layout.errors": ", {errors} errors",
    "devices.title": "Connected devices",
    "devices.none": "No devices connected yet.",
    "devices.meta": " → folder “{folder}” · connected {date}",
    "devices.remove": "Remove",
    "devices.hint": "Removing only disconnects – files that are already backed up stay untouched.",
    "devices.connect": "Connect a phone…",
    "logs": "Log folder",
    "logs.title": "Logs for troubleshooting",
    "open_folder": "Open folder",
    "close": "Close",
    "status.starting": "Starting …",
    "status.ready": "Ready",
    "status.unpaired": "No phone connected yet",
    "status.receiving": "Receiving from {device} … {percent} %",
    "status.receiving_file": "Receiving {file} … {percent} %",
    "status.error": "Error: {message}",
    "settings.last_run": "Last backup: {when} · {count} new files from “{device}”",
    "settings.last_run_one": "Last backup: {when} · 1 new file from “{device}”",
    "error": "Error: {message}",
    "qr.unavailable": "No code available: {message}",
    "paired": "✓ “{name}” is now connected. The first backup starts on the phone – it is faster while charging.",
  },
  de: {
    "wizard.title": "Lumidock einrichten",
    "wizard.subtitle": "Ein paar Schritte, dann läuft alles von selbst.",
    "steps.target": "Zielordner",
    "steps.firewall": "Firewall",
    "steps.phone": "Handy verbinden",
    "firewall.title": "Das Handy zu diesem PC durchlassen",
    "firewall.hint": "Die Firewall blockiert eingehende Verbindungen, bis Lumidock freigegeben ist. „Erlauben“ legt diese Regel an – das System fragt dafür einmal nach einem Administrator-Passwort. Die Regel öffnet nur den Port von Lumidock; jede Verbindung wird weiterhin am Schlüssel des Handys geprüft.",
    "firewall.allow": "Erlauben",
    "firewall.skip": "Überspringen",
    "firewall.skip_hint": "Beim Überspringen erreicht das Handy diesen PC nicht, solange die Firewall blockiert – Pairing- und Einstellungsfenster bieten „Erlauben“ erneut an.",
    "firewall.working": "Warte auf das System …",
    "firewall.blocked": "Die Firewall blockiert eingehende Verbindungen – das Handy erreicht diesen PC nicht.",
    "firewall.still_blocked": "Weiterhin blockiert – bitte noch einmal versuchen.",
    "wizard.where": "Wohin sollen die Fotos?",
    "wizard.where_hint": "Alle Fotos und Videos vom Handy landen hier – sortiert nach Gerät, Jahr und Monat. Nichts wird vom PC gelöscht.",
    "wizard.config_unreadable": "Die bisherigen Einstellungen waren nicht lesbar. Sie wurden als {path} aufbewahrt – die Einstellungen unten beginnen neu.",
    "wizard.target": "Zielordner",
    "wizard.pick": "Ordner wählen…",
    "wizard.pick_title": "Zielordner wählen",
    "wizard.server_name": "Name dieses PCs (so sieht ihn das Handy)",
    "advanced": "Erweitert",
    "wizard.day_folders": "Ein Ordner pro Aufnahmetag (<code>2026/2026-02-26</code>) statt pro Monat (<code>2026/2026-02</code>)",
    "wizard.day_folders_hint": "Für sehr viele Fotos sinnvoll. Lässt sich später in den Einstellungen ändern – vorhandene Dateien werden dann umsortiert.",
    "next": "Weiter",
    "wizard.connect": "Jetzt das Handy verbinden",
    "wizard.connect_hint": "Scanne diesen Code mit der Handy-Kamera – beim ersten Mal führt er zur Installationsseite; ist die App installiert, verbindet derselbe Code Handy und PC. Beide Geräte müssen im Heimnetz sein (Handy im WLAN; ein PC per Kabel am selben Router ist okay).",
    "qr.label": "QR-Code zum Verbinden",
    "qr.fallback": "Kein QR-Scanner? Code als Text",
    "wizard.later": "Später verbinden",
    "done": "Fertig",
    "wizard.background_hint": "Lumidock läuft danach im Hintergrund – du findest es im Infobereich der Kontrollleiste.",
    "wizard.background_hint_no_tray": "Lumidock läuft danach im Hintergrund – starte Lumidock im Anwendungsmenü erneut, um sein Fenster zu öffnen.",
    "pair.title": "Neues Gerät verbinden",
    "pair.title_paired": "„{name}“ ist verbunden",
    "pair.title_receiving": "Sicherung läuft",
    "pair.more": "Weiteres Gerät verbinden",
    "settings.title": "Einstellungen",
    "settings.folder": "Deine Fotos liegen in",
    "settings.move_hint": "Bereits gesicherte Dateien bleiben, wo sie sind – neue Sicherungen landen im neuen Ordner.",
    "settings.saved": "Gespeichert – der Server läuft jetzt mit den neuen Einstellungen.",
    "save": "Speichern",
    "pair.hint": "Scanne diesen Code mit der Handy-Kamera – beim ersten Mal führt er zur Installationsseite; ist die App installiert, verbindet derselbe Code Handy und PC.",
    "pair.background_hint": "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Infobereich der Kontrollleiste weiter.",
    "pair.background_hint_no_tray": "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Hintergrund weiter; starte es im Anwendungsmenü erneut, um sein Fenster zu öffnen.",
    "layout.title": "Ordnerstruktur",
    "layout.month": "Pro Monat – <code>2026/2026-02/</code>",
    "layout.day": "Pro Aufnahmetag – <code>2026/2026-02-26/</code>",
    "layout.hint": "Beim Umschalten werden bereits gesicherte Dateien in die neue Struktur verschoben (nie gelöscht).",
    "layout.working": "Sortiere um …",
    "layout.result": "Fertig: {moved} verschoben, {unchanged} schon richtig, {missing} nicht mehr am alten Ort",
    "layout.errors": ", {errors} Fehler",
    "devices.title": "Verbundene Geräte",
    "devices.none": "Noch keine Geräte verbunden.",
    "devices.meta": " → Ordner „{folder}“ · verbunden {date}",
    "devices.remove": "Entfernen",
    "devices.hint": "Entfernen trennt nur die Verbindung – bereits gesicherte Dateien bleiben unangetastet.",
    "devices.connect": "Handy verbinden…",
    "logs": "Log-Ordner",
    "logs.title": "Protokolle für die Fehlersuche",
    "open_folder": "Ordner öffnen",
    "close": "Schließen",
    "status.starting": "Starte …",
    "status.ready": "Bereit",
    "status.unpaired": "Noch kein Handy verbunden",
    "status.receiving": "Empfange von {device} … {percent} %",
    "status.receiving_file": "Empfange {file} … {percent} %",
    "status.error": "Fehler: {message}",
    "settings.last_run": "Zuletzt: {when} · {count} neue Dateien von „{device}“",
    "settings.last_run_one": "Zuletzt: {when} · 1 neue Datei von „{device}“",
    "error": "Fehler: {message}",
    "qr.unavailable": "Kein Code verfügbar: {message}",
    "paired": "✓ „{name}“ ist jetzt verbunden. Die erste Sicherung startet auf dem Handy – am Ladekabel geht es schneller.",
  },
};

let LANG = "en";

// Values come from outside (device and file names, error texts), so they are
// put in through a replacer function in one pass over the table's text: a
// "$&" in a value is not expanded, and a "{percent}" in a file name is not
// mistaken for a placeholder.
function t(key, vars) {
  const table = Object.hasOwn(STRINGS, LANG) ? STRINGS[LANG] : null;
  let text = table && Object.hasOwn(table, key) ? table[key] : "";
  if (!text) text = Object.hasOwn(STRINGS.en, key) ? STRINGS.en[key] : key;
  if (!vars) return text;
  return text.replace(/\{([^{}]*)\}/g, (placeholder, name) =>
    Object.hasOwn(vars, name) ? String(vars[name]) : placeholder);
}

function applyLanguage(code) {
  LANG = Object.hasOwn(STRINGS, code) ? code : "en";
  document.documentElement.lang = LANG;
  for (const el of document.querySelectorAll("[data-i18n]")) {
    el.textContent = t(el.dataset.i18n);
  }
  // Only the three texts with <code> sample paths are markup; they are ours.
  for (const el of document.querySelectorAll("[data-i18n-html]")) {
    el.innerHTML = t(el.dataset.i18nHtml);
  }
  for (const el of document.querySelectorAll("[data-i18n-title]")) {
    el.title = t(el.dataset.i18nTitle);
  }
  for (const el of document.querySelectorAll("[data-i18n-label]")) {
    el.setAttribute("aria-label", t(el.dataset.i18nLabel));
  }
}

function formatDate(text) {
  try {
    const locale = LANG === "de" ? "de-DE" : "en-US";
    return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" })
      .format(new Date(text));
  } catch (e) {
    return text;
  }
}
