// The page of the three windows "wizard", "pair" and "settings". It reaches
// the shell only through the framework's script interface. Without that
// interface the first statement throws, nothing is wired up and the window
// stays empty: there is nothing the page could do on its own.
const LUMIDOCK = window.__LUMIDOCK__;
const invoke = LUMIDOCK.core.invoke.bind(LUMIDOCK.core);
const listen = LUMIDOCK.event.listen.bind(LUMIDOCK.event);
const getCurrentWindow = LUMIDOCK.window.getCurrent.bind(LUMIDOCK.window);

const $ = (id) => document.getElementById(id);

function show(el, visible) {
  el.hidden = !visible;
}

// Direction controls (ALM, LRM, RLM, embeddings, overrides, isolates and
// their ends). An isolate's end inside a value closes its <bdi> early, and an
// override after it reverses the rest of the line. The core drops them from
// the names it takes in; a value that reaches the page some other way loses
// them here, in the one place that fills texts.
const DIRECTION_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

function plainText(text) {
  return String(text).replace(DIRECTION_CONTROLS, "");
}

function setText(el, text) {
  el.textContent = text === null || text === undefined ? "" : plainText(text);
}

// Fills `el` with the text `key`, each value in an isolated element of its
// own, so that a value written right to left stays one block beside the
// words around it. A percentage keeps its sign on its line.
function fillText(el, key, vars = {}) {
  const template = t(key);
  const parts = [];
  let from = 0;
  for (const match of template.matchAll(/\{([^{}]*)\}/g)) {
    const name = match[1];
    if (!Object.hasOwn(vars, name)) continue;
    let end = match.index + match[0].length;
    parts.push(template.slice(from, match.index));
    const value = document.createElement("bdi");
    value.textContent = plainText(vars[name]);
    const unit = name === "percent" ? /^[ \u00a0]?%/.exec(template.slice(end)) : null;
    if (unit) {
      const group = document.createElement("span");
      group.className = "nobreak";
      group.append(value, unit[0]);
      parts.push(group);
      end += unit[0].length;
    } else {
      parts.push(value);
    }
    from = end;
  }
  parts.push(template.slice(from));
  el.replaceChildren(...parts.filter((part) => part !== ""));
}

// The status line as a text key with its values, or as a plain text.
function statusLine(status) {
  switch (status && status.state) {
    case "ready":
      return { key: "status.ready" };
    case "unpaired":
      return { key: "status.unpaired" };
    case "receiving":
      return status.file
        ? { key: "status.receiving_file", vars: { file: status.file, percent: status.percent } }
        : { key: "status.receiving", vars: { device: status.device, percent: status.percent } };
    case "warning":
      return { text: status.text };
    case "error":
      return { key: "status.error", vars: { message: status.message } };
    default:
      return { key: "status.starting" };
  }
}

function statusText(status) {
  const line = statusLine(status);
  return Object.hasOwn(line, "text") ? line.text : t(line.key, line.vars);
}

function showStatus(el, status) {
  const line = statusLine(status);
  if (Object.hasOwn(line, "text")) setText(el, line.text);
  else fillText(el, line.key, line.vars);
}

// A button's action runs once until it has ended: the buttons are disabled
// meanwhile, and a click that reaches one all the same is dropped.
function oneAtATime(buttons, action) {
  let running = false;
  return async (...args) => {
    if (running) return;
    running = true;
    for (const button of buttons) button.disabled = true;
    try {
      await action(...args);
    } finally {
      running = false;
      for (const button of buttons) button.disabled = false;
    }
  };
}

// Fields are filled from answers that may come late; what the user typed in
// the meantime stays.
const typedIn = new WeakSet();

function trackTyping(...inputs) {
  for (const input of inputs) input.addEventListener("input", () => typedIn.add(input));
}

function fillField(input, value) {
  if (!typedIn.has(input)) input.value = value;
}

// The shell rejects with plain texts; a script error carries a message.
function errorMessage(err) {
  if (err && typeof err.message === "string" && err.message !== "") return err.message;
  return String(err);
}

function closeWindow() {
  try {
    Promise.resolve(getCurrentWindow().close()).catch(() => {});
  } catch (e) {
    // Closing is best effort; nothing on the page depends on it.
  }
}

function setWindowTitle(text) {
  try {
    Promise.resolve(getCurrentWindow().setTitle(text)).catch(() => {});
  } catch (e) {
    // The heading changes all the same.
  }
}

// The dialog is looked up when it is needed, so a page without it still runs.
function pickFolder(defaultPath) {
  return LUMIDOCK.dialog.open({
    directory: true,
    multiple: false,
    defaultPath,
    title: t("wizard.pick_title"),
  });
}

// ---------------------------------------------------------------------------
// QR panel and firewall prompts

const TOKEN_REFRESH_MS = 9 * 60 * 1000;

class QrPanel {
  constructor(qrEl, payloadEl, pairedEl) {
    this.qrEl = qrEl;
    this.payloadEl = payloadEl;
    this.pairedEl = pairedEl;
    this.timer = null;
    // The addresses that the code on screen names.
    this.hints = null;
    // Every pairing_start withdraws the token before it, so only the answer
    // to the newest request holds a live code; older answers that come late
    // are dropped instead of covering it.
    this.requested = 0;
  }

  async refresh() {
    const request = ++this.requested;
    let info;
    try {
      info = await invoke("pairing_start");
    } catch (err) {
      console.error("pairing_start failed", err);
      if (request !== this.requested) return null;
      const line = document.createElement("p");
      line.className = "error";
      setText(line, t("qr.unavailable", { message: errorMessage(err) }));
      this.qrEl.replaceChildren(line);
      return null;
    }
    if (request !== this.requested) return null;
    // The SVG is the shell's own drawing of the code; everything else is text.
    this.qrEl.innerHTML = info.svg;
    this.payloadEl.value = info.pair_url;
    this.hints = Array.isArray(info.hints) ? info.hints : null;
    return info;
  }

  // The shell's event "hints": the machine's addresses changed. A code on
  // screen that names others is replaced by one that names these; a panel
  // that shows no code yet, or no longer, asks for nothing.
  followHints(hints) {
    if (this.timer === null) return;
    const same = Array.isArray(hints) && this.hints !== null
      && hints.length === this.hints.length && hints.every((hint, i) => hint === this.hints[i]);
    if (!same) this.refresh();
  }

  // Once per panel: a second start would leave a second renewal timer
  // running that stop() no longer reaches.
  start() {
    if (this.timer !== null) return;
    this.refresh();
    this.timer = setInterval(() => this.refresh(), TOKEN_REFRESH_MS);
  }

  stop() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    invoke("pairing_stop").catch(() => {});
  }

  showPaired(event) {
    fillText(this.pairedEl, "paired", { name: event.display_name });
    show(this.pairedEl, true);
    // The line may lie under the row of buttons at the window's bottom. The
    // view changes more for the same event (the pairing view's heading), so
    // the page scrolls once those changes are made.
    queueMicrotask(() => this.pairedEl.scrollIntoView({ block: "nearest" }));
    // The code on screen was just used up by this pairing.
    this.refresh();
  }
}

async function requestFirewallAllow(button, errorEl) {
  show(errorEl, false);
  button.disabled = true;
  const label = button.textContent;
  setText(button, t("firewall.working"));
  try {
    const state = await invoke("firewall_allow");
    if (state === "blocked") {
      setText(errorEl, t("firewall.still_blocked"));
      show(errorEl, true);
    }
    return state;
  } catch (err) {
    setText(errorEl, String(err));
    show(errorEl, true);
    return null;
  } finally {
    button.disabled = false;
    setText(button, label);
  }
}

async function setupFirewallBanner(prefix) {
  const banner = $(prefix + "-firewall");
  const button = $(prefix + "-firewall-allow");
  const errorEl = $(prefix + "-firewall-error");
  const apply = (state) => show(banner, state === "blocked");
  button.addEventListener("click", oneAtATime([], async () => {
    const state = await requestFirewallAllow(button, errorEl);
    if (state !== null) apply(state);
  }));
  // Subscribe first: a change reported while firewall_status runs is not lost.
  await listen("firewall", (e) => apply(e.payload));
  let state;
  try {
    state = await invoke("firewall_status");
  } catch (err) {
    state = "unknown";
  }
  apply(state);
}

// Where Lumidock is once its windows are closed: in the panel's tray while
// one shows its icon, else only a new start brings a window back. A shell
// that cannot say keeps the tray's text.
async function followTray(el, trayKey, noTrayKey) {
  const apply = (shown) => setText(el, t(shown === false ? noTrayKey : trayKey));
  // Subscribe first: a change reported while tray_shown runs is not lost.
  await listen("tray", (e) => apply(e.payload));
  apply(await invoke("tray_shown").catch(() => true));
}

// ---------------------------------------------------------------------------
// Pairing view

async function runPairing() {
  show($("view-pair"), true);
  const qr = new QrPanel($("pair-qr"), $("pair-payload"), $("pair-paired"));

  const first = await qr.refresh();
  if (first) setText($("pair-server-name"), first.server_name);
  qr.timer = setInterval(() => qr.refresh(), TOKEN_REFRESH_MS);
  await listen("hints", (e) => qr.followHints(e.payload));

  let pairedName = null;
  let lastStatus = null;

  const applyHeader = () => {
    if (!pairedName) return;
    const heading = lastStatus && lastStatus.state === "receiving"
      ? t("pair.title_receiving")
      : t("pair.title_paired", { name: pairedName });
    const title = $("pair-title");
    if (title.textContent === plainText(heading)) return;
    if (lastStatus && lastStatus.state === "receiving") setText(title, heading);
    else fillText(title, "pair.title_paired", { name: pairedName });
    setWindowTitle("Lumidock");
    show($("pair-more"), true);
  };

  const applyStatus = (status) => {
    lastStatus = status;
    showStatus($("pair-status"), status);
    applyHeader();
  };

  applyStatus(await invoke("get_status"));
  await listen("status", (e) => applyStatus(e.payload));
  await listen("server-event", (e) => {
    const event = e.payload;
    if (!event || event.event !== "device_paired") return;
    qr.showPaired(event);
    pairedName = event.display_name;
    applyHeader();
  });
  await setupFirewallBanner("pair");
  await followTray($("pair-background-hint"), "pair.background_hint", "pair.background_hint_no_tray");

  $("pair-close").addEventListener("click", () => {
    qr.stop();
    closeWindow();
  });
}

// ---------------------------------------------------------------------------
// Wizard view

async function runWizard() {
  show($("view-wizard"), true);
  trackTyping($("target-dir"), $("server-name"));

  // Both questions go out at once; the fields are filled as soon as their
  // answer is there, not after the firewall's.
  const defaultsAnswer = invoke("wizard_defaults");
  const firewallAnswer = invoke("firewall_status").catch(() => "unknown");
  const defaults = await defaultsAnswer;
  fillField($("target-dir"), defaults.target_dir);
  fillField($("server-name"), defaults.server_name);
  // The settings that could not be read were kept under another name: the
  // user learns where, before new ones are saved.
  if (typeof defaults.unreadable_copy === "string" && defaults.unreadable_copy !== "") {
    fillText($("wizard-config-kept-text"), "wizard.config_unreadable", { path: defaults.unreadable_copy });
    show($("wizard-config-kept"), true);
  }
  const firewall = await firewallAnswer;

  const firewallStep = firewall !== "not_needed" && firewall !== "allowed";
  if (firewall === "not_needed") {
    for (const el of document.querySelectorAll(".win-only")) show(el, false);
  }

  const showError = (text) => {
    setText($("wizard-error"), text);
    show($("wizard-error"), text !== "");
  };

  $("pick-dir").addEventListener("click", oneAtATime([$("pick-dir")], async () => {
    try {
      const path = await pickFolder($("target-dir").value);
      if (typeof path === "string") $("target-dir").value = path;
    } catch (err) {
      showError(String(err));
    }
  }));

  const qr = new QrPanel($("wizard-qr"), $("wizard-payload"), $("wizard-paired"));

  const startAndShowQr = async () => {
    await invoke("wizard_start");
    show($("wizard-step-1"), false);
    show($("wizard-step-firewall"), false);
    show($("wizard-step-2"), true);
    // The code is the point of this step: the window is too short for it and
    // the buttons below it, so the page scrolls as far as the whole code needs.
    $("wizard-qr").scrollIntoView({ block: "nearest" });
    qr.start();
  };

  const showFirewallError = (err) => {
    setText($("wizard-firewall-error"), String(err));
    show($("wizard-firewall-error"), true);
  };

  $("wizard-next").addEventListener("click", oneAtATime([$("wizard-next")], async () => {
    showError("");
    try {
      await invoke("wizard_save", {
        targetDir: $("target-dir").value,
        serverName: $("server-name").value,
        dayFolders: $("day-folders").checked,
      });
      if (firewallStep) {
        show($("wizard-step-1"), false);
        show($("wizard-step-firewall"), true);
      } else {
        await startAndShowQr();
      }
    } catch (err) {
      showError(String(err));
    }
  }));

  // One action of the firewall step at a time, from the click until the
  // server has started: each Allow is a password prompt of its own, and each
  // start would start the code's renewal once more.
  const allow = $("wizard-firewall-allow");
  const skip = $("wizard-firewall-skip");
  const firewallAction = oneAtATime([allow, skip], (action) => action());

  allow.addEventListener("click", () => firewallAction(async () => {
    const state = await requestFirewallAllow(allow, $("wizard-firewall-error"));
    // The prompt is over, the start is not: the button stays disabled.
    allow.disabled = true;
    if (state === null || state === "blocked") return;
    try {
      await startAndShowQr();
    } catch (err) {
      showFirewallError(err);
    }
  }));

  skip.addEventListener("click", () => firewallAction(async () => {
    // Skipped is not done: the connect step shows the firewall step's number.
    const marker = $("wizard-step-2").querySelector(".win-only");
    marker.classList.remove("done");
    try {
      await startAndShowQr();
    } catch (err) {
      showFirewallError(err);
    }
  }));

  const finish = () => {
    qr.stop();
    closeWindow();
  };
  $("wizard-later").addEventListener("click", finish);
  $("wizard-done").addEventListener("click", finish);

  await listen("server-event", (e) => {
    const event = e.payload;
    if (!event || event.event !== "device_paired") return;
    qr.showPaired(event);
    show($("wizard-later"), false);
    show($("wizard-done"), true);
  });
  await listen("hints", (e) => qr.followHints(e.payload));
  await followTray($("wizard-background-hint"), "wizard.background_hint", "wizard.background_hint_no_tray");
}

// ---------------------------------------------------------------------------
// Settings view

async function renderDevices() {
  const devices = await invoke("list_devices");
  const list = $("device-list");
  const items = [];
  if (!devices || devices.length === 0) {
    const none = document.createElement("li");
    none.className = "muted";
    setText(none, t("devices.none"));
    items.push(none);
  } else {
    for (const device of devices) {
      const item = document.createElement("li");
      const text = document.createElement("div");
      const name = document.createElement("strong");
      name.dir = "auto";
      setText(name, device.display_name);
      const meta = document.createElement("span");
      meta.className = "muted";
      fillText(meta, "devices.meta", {
        folder: device.folder_name,
        date: formatDate(device.paired_at),
      });
      text.append(name, meta);
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "link danger";
      setText(remove, t("devices.remove"));
      // The button stays disabled: the list it belongs to is rebuilt.
      remove.addEventListener("click", async () => {
        remove.disabled = true;
        try {
          await invoke("remove_device", { fingerprint: device.fingerprint });
        } catch (err) {
          console.error("remove_device failed", err);
        }
        renderDevices().catch((err) => console.error("list_devices failed", err));
      });
      item.append(text, remove);
      items.push(item);
    }
  }
  // One step, so overlapping renderings each leave one whole answer behind.
  list.replaceChildren(...items);
}

async function runSettings() {
  show($("view-settings"), true);
  trackTyping($("settings-target"), $("settings-name"));

  const config = await invoke("get_config");
  if (config) {
    fillField($("settings-target"), config.target_dir);
    fillField($("settings-name"), config.server_name);
    setText($("settings-server-name"), config.announced_name || config.server_name);
    setText($("settings-folder-path"), config.target_dir);
  }

  $("settings-pick").addEventListener("click", oneAtATime([$("settings-pick")], async () => {
    try {
      const path = await pickFolder($("settings-target").value);
      if (typeof path === "string") $("settings-target").value = path;
    } catch (err) {
      setText($("settings-error"), String(err));
      show($("settings-error"), true);
    }
  }));

  $("settings-save").addEventListener("click", oneAtATime([$("settings-save")], async () => {
    show($("settings-error"), false);
    show($("settings-saved"), false);
    try {
      await invoke("save_settings", {
        targetDir: $("settings-target").value,
        serverName: $("settings-name").value,
      });
      setText($("settings-server-name"), $("settings-name").value.trim());
      setText($("settings-folder-path"), $("settings-target").value.trim());
      setText($("settings-saved"), t("settings.saved"));
      show($("settings-saved"), true);
    } catch (err) {
      setText($("settings-error"), String(err));
      show($("settings-error"), true);
    }
  }));

  let current = config && config.day_folders ? "day" : "month";
  const radios = [...document.querySelectorAll('#view-settings input[name="layout"]')];
  const checkCurrent = () => {
    for (const radio of radios) radio.checked = radio.value === current;
  };
  checkCurrent();
  const result = $("layout-result");
  for (const radio of radios) {
    radio.addEventListener("change", async () => {
      if (!radio.checked || radio.value === current) return;
      for (const r of radios) r.disabled = true;
      result.className = "success";
      setText(result, t("layout.working"));
      show(result, true);
      try {
        const report = await invoke("set_folder_layout", { dayFolders: radio.value === "day" });
        current = radio.value;
        let text = t("layout.result", {
          moved: report.moved,
          unchanged: report.unchanged,
          missing: report.missing,
        });
        if (report.errors !== 0) text += t("layout.errors", { errors: report.errors });
        setText(result, text + ".");
      } catch (err) {
        // The same line, drawn as an error and not as the blue report.
        result.className = "error";
        setText(result, t("error", { message: String(err) }));
        checkCurrent();
      } finally {
        for (const r of radios) r.disabled = false;
      }
    });
  }

  await renderDevices();
  await listen("server-event", (e) => {
    if (!e.payload || e.payload.event !== "device_paired") return;
    renderDevices().catch((err) => console.error("list_devices failed", err));
  });

  $("settings-pair").addEventListener("click", () => {
    invoke("open_pairing").catch(() => {});
  });

  const applyStatus = (status) => showStatus($("settings-status"), status);
  applyStatus(await invoke("get_status"));
  await listen("status", (e) => applyStatus(e.payload));

  const lastRunEl = $("settings-last-run");
  const renderLastRun = (run) => {
    if (!run || !run.count) {
      show(lastRunEl, false);
      return;
    }
    // The default locale on purpose: this line does not follow the page language.
    const when = new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "short" })
      .format(new Date(run.finished_at_ms));
    if (run.count === 1) fillText(lastRunEl, "settings.last_run_one", { when, device: run.device });
    else fillText(lastRunEl, "settings.last_run", { when, count: run.count, device: run.device });
    show(lastRunEl, true);
  };
  renderLastRun(await invoke("get_last_run").catch(() => null));
  await listen("run-finished", (e) => renderLastRun(e.payload));

  await setupFirewallBanner("settings");

  $("settings-open-folder").addEventListener("click", () => {
    invoke("open_target_folder").catch(() => {});
  });
  $("settings-open-logs").addEventListener("click", () => {
    invoke("open_log_folder").catch(() => {});
  });
  $("settings-close").addEventListener("click", closeWindow);
}

// ---------------------------------------------------------------------------
// Start-up

window.addEventListener("DOMContentLoaded", async () => {
  // The label decides, not the address: the framework's scheme does not
  // reliably keep fragments.
  let name;
  try {
    name = getCurrentWindow().label;
  } catch (e) {
    name = location.hash.replace(/^#/, "") || "pair";
  }
  const run = name === "wizard" ? runWizard : name === "settings" ? runSettings : runPairing;
  try {
    let lang;
    try {
      lang = await invoke("get_locale");
    } catch (e) {
      lang = "en";
    }
    applyLanguage(lang);
    await run();
  } catch (err) {
    console.error("start-up failed", err);
    const line = document.createElement("p");
    line.className = "error";
    setText(line, t("error", { message: errorMessage(err) }));
    document.body.prepend(line);
  }
});
