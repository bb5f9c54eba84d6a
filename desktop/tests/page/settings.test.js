// The settings view: the ordered set-up and what a failing step leaves,
// Save, the folder dialog, the layout switch with its re-sort report, the
// device list with removal, the last-run line, the status line, the banner
// and the buttons that only open something.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");
const { shell, DEVICES } = require("./fixtures");

before(h.launch);
after(h.close);

const CONFIG = { target_dir: "/home/anna/Bilder/Lumidock", server_name: "anna-laptop", day_folders: false };
const HOSTILE = '<img src=x onerror="window.__pwned=1">$&</textarea>';

async function openSettings(lang = "en", overrides = {}, extra = {}) {
  const p = await h.openPage({ label: "settings", answers: shell("settings", lang, overrides), ...extra });
  await p.called("firewall_status");
  await p.settled();
  return p;
}

const radios = (p) => p.page.$$eval('#view-settings input[name="layout"]', (els) =>
  els.map((el) => [el.value, el.checked, el.disabled]));

const deviceItems = (p) => p.page.$$eval("#device-list > li", (items) => items.map((li) => ({
  className: li.className,
  name: li.querySelector("strong") ? li.querySelector("strong").textContent : null,
  meta: li.querySelector("span.muted") ? li.querySelector("span.muted").textContent : null,
  button: li.querySelector("button") ? [li.querySelector("button").className, li.querySelector("button").textContent] : null,
  text: li.textContent,
})));

test("main path in both languages, set-up steps in their order", async (t) => {
  const cases = [
    { lang: "en", status: "Ready", meta: " → folder “Pixel 8” · connected Feb 26, 2026, 3:05 PM", remove: "Remove" },
    { lang: "de", status: "Bereit", meta: " → Ordner „Pixel 8“ · verbunden 26.02.2026, 15:05", remove: "Entfernen" },
  ];
  for (const c of cases) {
    await t.test(c.lang, async () => {
      const p = await openSettings(c.lang);
      assert.deepEqual(await p.calls(), [
        { cmd: "get_locale" },
        { cmd: "get_config" },
        { cmd: "list_devices" },
        { listen: "server-event" },
        { cmd: "get_status" },
        { listen: "status" },
        { cmd: "get_last_run" },
        { listen: "run-finished" },
        { listen: "firewall" },
        { cmd: "firewall_status" },
      ]);
      assert.equal(await p.page.inputValue("#settings-target"), CONFIG.target_dir);
      assert.equal(await p.page.inputValue("#settings-name"), CONFIG.server_name);
      assert.equal(await p.text("#settings-server-name"), CONFIG.server_name);
      assert.equal(await p.text("#settings-folder-path"), CONFIG.target_dir);
      assert.equal(await p.text("#settings-status"), c.status);
      assert.equal(await p.visible("#settings-last-run"), false);
      assert.equal(await p.visible("#settings-firewall"), false);
      assert.deepEqual(await radios(p), [["month", true, false], ["day", false, false]]);
      const items = await deviceItems(p);
      assert.equal(items.length, 2);
      assert.deepEqual(items[0], {
        className: "", name: "Pixel 8", meta: c.meta, button: ["link danger", c.remove],
        text: "Pixel 8" + c.meta + c.remove,
      });
      assert.equal(items[1].name, "Annas iPhone");
      await h.screenshot(p.page, `settings-main-${c.lang}`);
      assert.deepEqual(await p.violations(), []);
      await p.close();
    });
  }
});

test("configuration absent or with day folders", async (t) => {
  await t.test("null", async () => {
    const p = await openSettings("en", { get_config: { value: null }, list_devices: { value: [] } });
    for (const id of ["#settings-target", "#settings-name"]) assert.equal(await p.page.inputValue(id), "");
    assert.equal(await p.text("#settings-server-name"), "");
    assert.equal(await p.text("#settings-folder-path"), "");
    assert.deepEqual(await radios(p), [["month", true, false], ["day", false, false]]);
    assert.deepEqual(await deviceItems(p), [{
      className: "muted", name: null, meta: null, button: null, text: "No devices connected yet.",
    }]);
    await h.screenshot(p.page, "settings-unconfigured-en");
    await p.close();
  });
  await t.test("day folders", async () => {
    const p = await openSettings("en", { get_config: { value: { ...CONFIG, day_folders: true } } });
    assert.deepEqual(await radios(p), [["month", false, false], ["day", true, false]]);
    await p.close();
  });
});

test("a failing set-up step stops the set-up where the order says", async (t) => {
  // What each case leaves wired: Save (step 4), Connect a phone (step 8),
  // the status listener (step 10), Close (step 14).
  const cases = [
    { name: "get_config", overrides: { get_config: { error: "Konfiguration unlesbar" } }, line: "Error: Konfiguration unlesbar",
      save: false, pair: false, status: false, close: false },
    { name: "list_devices", overrides: { list_devices: { error: "list broke" } }, line: "Error: list broke",
      save: true, pair: false, status: false, close: false },
    { name: "server-event subscription", listenFails: { "server-event": "denied" }, line: "Error: denied",
      save: true, pair: false, status: false, close: false },
    { name: "get_status", overrides: { get_status: { error: "status broke" } }, line: "Error: status broke",
      save: true, pair: true, status: false, close: false },
    { name: "status subscription", listenFails: { status: "denied" }, line: "Error: denied",
      save: true, pair: true, status: false, close: false },
    { name: "get_last_run counts as none", overrides: { get_last_run: { error: "no run" } }, line: null,
      save: true, pair: true, status: true, close: true },
    { name: "run-finished subscription", listenFails: { "run-finished": "denied" }, line: "Error: denied",
      save: true, pair: true, status: true, close: false },
    { name: "firewall subscription", listenFails: { firewall: "denied" }, line: "Error: denied",
      save: true, pair: true, status: true, close: false },
    { name: "firewall_status counts as unknown", overrides: { firewall_status: { error: "COM" } }, line: null,
      save: true, pair: true, status: true, close: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await h.openPage({
        label: "settings", answers: shell("settings", "en", c.overrides || {}), listenFails: c.listenFails || {},
      });
      if (c.line === null) {
        await p.called("firewall_status");
        await p.settled();
        assert.equal(await p.page.locator("body > p.error").count(), 0);
      } else {
        await p.page.waitForSelector("body > p.error");
        assert.equal(await p.text("body > p.error"), c.line);
      }
      assert.equal(await p.visible("#view-settings"), true);
      await p.page.click("#settings-save");
      await p.page.click("#settings-pair");
      await p.emit("status", { state: "unpaired" });
      await p.page.click("#settings-close");
      await p.settled();
      assert.equal((await p.commands("save_settings")).length, c.save ? 1 : 0, "save");
      assert.equal((await p.commands("open_pairing")).length, c.pair ? 1 : 0, "pair");
      assert.equal(await p.text("#settings-status") === "No phone connected yet", c.status, "status");
      assert.equal((await p.windowCalls()).length, c.close ? 1 : 0, "close");
      if (c.name === "get_status") await h.screenshot(p.page, "settings-setup-error-en");
      await p.close();
    });
  }
});

test("Save: trimmed header, success line, errors, the button disabled meanwhile", async (t) => {
  await t.test("padded values", async () => {
    const p = await openSettings("en", { save_settings: { defer: true } });
    await p.page.fill("#settings-target", "  /srv/fotos  ");
    await p.page.fill("#settings-name", "  Büro-PC ");
    await p.page.click("#settings-save");
    await p.called("save_settings");
    assert.equal(await p.page.isDisabled("#settings-save"), true);
    assert.equal(await p.page.isDisabled("#settings-pick"), false);
    assert.deepEqual((await p.commands("save_settings"))[0].args, { targetDir: "  /srv/fotos  ", serverName: "  Büro-PC " });
    await p.settle("save_settings", { value: null });
    await p.page.waitForSelector("#settings-saved:not([hidden])");
    assert.equal(await p.text("#settings-saved"), "Saved – the server is now running with the new settings.");
    assert.equal(await p.text("#settings-server-name"), "Büro-PC");
    assert.equal(await p.text("#settings-folder-path"), "/srv/fotos");
    assert.equal(await p.page.inputValue("#settings-target"), "  /srv/fotos  ");
    assert.equal(await p.page.isDisabled("#settings-save"), false);
    assert.equal(await p.visible("#settings-error"), false);
    await h.screenshot(p.page, "settings-saved-en");
    await p.close();
  });
  // The shell's words for settings it cannot read: the kind of fault and
  // where, never the parser's own message.
  for (const [lang, error] of [
    ["de", "Die Einstellungen sind nicht lesbar: kein gültiges JSON (Zeile 1, Spalte 2)"],
    ["en", "The settings could not be read: not settings that Lumidock can use (line 3, column 20)"],
  ]) {
    await t.test(`failure (${lang})`, async () => {
      const p = await openSettings(lang, { save_settings: { error } });
      await p.page.fill("#settings-name", "Neu");
      await p.page.click("#settings-save");
      await p.page.waitForSelector("#settings-error:not([hidden])");
      assert.equal(await p.text("#settings-error"), error);
      assert.equal(await p.visible("#settings-saved"), false);
      assert.equal(await p.text("#settings-server-name"), CONFIG.server_name);
      assert.equal(await p.page.isDisabled("#settings-save"), false);
      await h.screenshot(p.page, `settings-save-error-${lang}`);
      await p.close();
    });
  }
  await t.test("success then failure: each Save starts by hiding both lines", async () => {
    const p = await openSettings("en", { save_settings: [{ value: null }, { defer: true }] });
    await p.page.click("#settings-save");
    await p.page.waitForSelector("#settings-saved:not([hidden])");
    await p.page.click("#settings-save");
    await p.called("save_settings", 2);
    assert.equal(await p.visible("#settings-saved"), false);
    await p.settle("save_settings", { error: "Zielordner nicht beschreibbar: Read-only file system (os error 30)" });
    await p.page.waitForSelector("#settings-error:not([hidden])");
    assert.equal(await p.visible("#settings-saved"), false);
    await p.close();
  });
});

test("the folder dialog of the settings", async (t) => {
  await t.test("chosen, with the field as default path and the German title", async () => {
    const p = await openSettings("de", {}, { dialog: { value: "/media/usb" } });
    await p.page.click("#settings-pick");
    await p.page.waitForFunction(() => document.getElementById("settings-target").value === "/media/usb");
    assert.deepEqual((await p.calls()).find((c) => c.dialog).dialog,
      { directory: true, multiple: false, defaultPath: CONFIG.target_dir, title: "Zielordner wählen" });
    await p.close();
  });
  await t.test("cancelled", async () => {
    const p = await openSettings("en", {}, { dialog: { value: null } });
    await p.page.click("#settings-pick");
    await p.page.waitForFunction(() => window.__fake.calls.some((c) => c.dialog));
    await p.settled();
    assert.equal(await p.page.inputValue("#settings-target"), CONFIG.target_dir);
    assert.equal(await p.visible("#settings-error"), false);
    assert.equal(await p.visible("#settings-saved"), false);
    await p.close();
  });
  await t.test("fails; the next Save hides the error", async () => {
    const p = await openSettings("en", { save_settings: { defer: true } }, { dialog: { error: "portal gone" } });
    await p.page.click("#settings-pick");
    await p.page.waitForSelector("#settings-error:not([hidden])");
    assert.equal(await p.text("#settings-error"), "portal gone");
    await p.page.click("#settings-save");
    await p.called("save_settings");
    assert.equal(await p.visible("#settings-error"), false);
    await p.close();
  });
});

test("layout switch: working line, report, errors, failure", async (t) => {
  const cases = [
    { name: "no errors", report: { moved: 1200, unchanged: 0, missing: 3, errors: 0 },
      line: "Done: 1200 moved, 0 already in place, 3 no longer at the old location.", checked: "day", drawn: "success" },
    { name: "two errors", report: { moved: 5, unchanged: 7, missing: 0, errors: 2 },
      line: "Done: 5 moved, 7 already in place, 0 no longer at the old location, 2 errors.", checked: "day", drawn: "success" },
    { name: "failure", error: "The server is not running yet – please finish the setup first.",
      line: "Error: The server is not running yet – please finish the setup first.", checked: "month", drawn: "error" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openSettings("en", { set_folder_layout: { defer: true } });
      await p.page.check('input[name="layout"][value="day"]');
      await p.called("set_folder_layout");
      assert.deepEqual((await p.commands("set_folder_layout"))[0].args, { dayFolders: true });
      assert.equal(await p.text("#layout-result"), "Re-sorting …");
      assert.equal(await p.visible("#layout-result"), true);
      assert.deepEqual((await radios(p)).map(([, , disabled]) => disabled), [true, true]);
      assert.equal(await p.page.isDisabled("#settings-save"), false);
      if (c.name === "no errors") await h.screenshot(p.page, "settings-layout-working-en");
      await p.settle("set_folder_layout", c.error ? { error: c.error } : { value: c.report });
      await p.page.waitForFunction(() => !document.querySelector('input[name="layout"]').disabled);
      assert.equal(await p.text("#layout-result"), c.line);
      assert.equal(await p.page.getAttribute("#layout-result", "class"), c.drawn);
      assert.deepEqual(await radios(p), [["month", c.checked === "month", false], ["day", c.checked === "day", false]]);
      await h.screenshot(p.page, `settings-layout-${c.name.replace(" ", "-")}-en`);
      await p.close();
    });
  }
  await t.test("German report, then back to months", async () => {
    const p = await openSettings("de", {
      set_folder_layout: [{ value: { moved: 3, unchanged: 1, missing: 0, errors: 1 } }, { value: { moved: 4, unchanged: 0, missing: 0, errors: 0 } }],
    });
    await p.page.check('input[name="layout"][value="day"]');
    await p.page.waitForFunction(() => document.getElementById("layout-result").textContent.startsWith("Fertig"));
    assert.equal(await p.text("#layout-result"), "Fertig: 3 verschoben, 1 schon richtig, 0 nicht mehr am alten Ort, 1 Fehler.");
    await p.page.check('input[name="layout"][value="month"]');
    await p.called("set_folder_layout", 2);
    assert.deepEqual((await p.commands("set_folder_layout"))[1].args, { dayFolders: false });
    await p.close();
  });
  await t.test("checking the layout in force calls nothing", async () => {
    const p = await openSettings("en");
    await p.page.check('input[name="layout"][value="month"]');
    await p.page.locator('input[name="layout"][value="month"]').dispatchEvent("change");
    await p.settled();
    assert.equal((await p.commands("set_folder_layout")).length, 0);
    assert.equal(await p.visible("#layout-result"), false);
    await p.close();
  });
});

test("devices: removal, removal that fails, pairing events, overlapping renderings", async (t) => {
  await t.test("remove", async () => {
    const p = await openSettings("en", {
      list_devices: [{ value: DEVICES }, { defer: true }],
      remove_device: { defer: true },
    });
    const button = p.page.locator("#device-list li").nth(1).locator("button");
    await button.click();
    await p.called("remove_device");
    assert.deepEqual((await p.commands("remove_device"))[0].args, { fingerprint: "fp-iphone" });
    assert.equal(await button.isDisabled(), true);
    await p.settle("remove_device", { value: null });
    await p.called("list_devices", 2);
    await p.settle("list_devices", { value: [DEVICES[0]] });
    await p.settled();
    const items = await deviceItems(p);
    assert.deepEqual(items.map((i) => i.name), ["Pixel 8"]);
    await p.close();
  });
  await t.test("remove fails: the list is rebuilt, no message", async () => {
    const p = await openSettings("en", { remove_device: { error: "disk full" } });
    await p.page.locator("#device-list li button").first().click();
    await p.called("list_devices", 2);
    await p.settled();
    assert.equal((await deviceItems(p)).length, 2);
    assert.equal(await p.page.locator("#device-list button:disabled").count(), 0);
    assert.equal(await p.page.locator("p.error:not([hidden])").count(), 0);
    await p.close();
  });
  await t.test("the last one removed, and a rendering that fails leaves the list", async () => {
    const p = await openSettings("en", { list_devices: [{ value: [DEVICES[0]] }, { value: [] }, { error: "gone" }] });
    await p.page.locator("#device-list li button").first().click();
    await p.called("list_devices", 2);
    await p.settled();
    assert.deepEqual((await deviceItems(p)).map((i) => [i.className, i.text]), [["muted", "No devices connected yet."]]);
    await h.screenshot(p.page, "settings-no-devices-en");
    await p.emit("server-event", { event: "device_paired", fingerprint: "x", display_name: "x", folder_name: "x" });
    await p.called("list_devices", 3);
    await p.settled();
    assert.deepEqual((await deviceItems(p)).map((i) => i.text), ["No devices connected yet."]);
    await p.close();
  });
  await t.test("device_paired re-renders; other events do not", async () => {
    const p = await openSettings("en", { list_devices: [{ value: [] }, { value: DEVICES }] });
    await p.emit("server-event", { event: "file_stored", device: "Pixel 8", name: "a.jpg", path: "/a", duplicate: false });
    await p.emit("server-event", { event: "upload_failed", device: "Pixel 8", name: "a.jpg", reason: "hash" });
    await p.settled();
    assert.equal((await p.commands("list_devices")).length, 1);
    await p.emit("server-event", { event: "device_paired", fingerprint: "fp-pixel", display_name: "Pixel 8", folder_name: "Pixel 8" });
    await p.called("list_devices", 2);
    await p.settled();
    assert.equal((await deviceItems(p)).length, 2);
    await p.close();
  });
  await t.test("overlapping renderings: the answer that came last is shown whole", async () => {
    const p = await openSettings("en", { list_devices: [{ value: DEVICES }, { defer: true }] });
    await p.emit("server-event", { event: "device_paired", fingerprint: "a", display_name: "a", folder_name: "a" });
    await p.emit("server-event", { event: "device_paired", fingerprint: "b", display_name: "b", folder_name: "b" });
    await p.called("list_devices", 3);
    await p.settleAt("list_devices", 1, { value: [DEVICES[1]] });
    await p.settleAt("list_devices", 0, { value: DEVICES });
    await p.settled();
    assert.deepEqual((await deviceItems(p)).map((i) => i.name), ["Pixel 8", "Annas iPhone"]);
    await p.close();
  });
});

test("last-run line: one file, none, then a run-finished event, in the default locale", async () => {
  const finished = Date.UTC(2026, 2, 1, 14, 30);
  const p = await openSettings("en", {
    get_last_run: { value: { device: "Pixel 8", count: 1, path: "/x", finished_at_ms: finished } },
  }, { browserLocale: "de-DE" });
  assert.equal(await p.visible("#settings-last-run"), true);
  // The page is English, the webview's locale German: the time follows the locale.
  assert.equal(await p.text("#settings-last-run"), "Last backup: 01.03.26, 15:30 · 1 new file from “Pixel 8”");
  await p.emit("run-finished", { device: "Pixel 8", count: 0, path: "/x", finished_at_ms: finished });
  assert.equal(await p.visible("#settings-last-run"), false);
  await p.emit("run-finished", { device: "Annas iPhone", count: 3, path: "/y", finished_at_ms: finished + 3600000 });
  assert.equal(await p.text("#settings-last-run"), "Last backup: 01.03.26, 16:30 · 3 new files from “Annas iPhone”");
  await h.screenshot(p.page, "settings-last-run-en");
  await p.emit("run-finished", null);
  assert.equal(await p.visible("#settings-last-run"), false);
  await p.close();
  const q = await openSettings("de", {
    get_last_run: { value: { device: "Pixel 8", count: 12, path: "/x", finished_at_ms: finished } },
  });
  assert.equal(await q.text("#settings-last-run"), "Zuletzt: 3/1/26, 3:30 PM · 12 neue Dateien von „Pixel 8“");
  await h.screenshot(q.page, "settings-last-run-de");
  await q.close();
});

test("status line, banner, and the buttons that only open something", async (t) => {
  await t.test("status events", async () => {
    const p = await openSettings("en");
    for (const [status, text] of [
      [{ state: "receiving", device: "Pixel 8", file: "IMG_7.jpg", percent: 77 }, "Receiving IMG_7.jpg … 77 %"],
      [{ state: "warning", text: "Low disk space at the target: only 3 GB free" }, "Low disk space at the target: only 3 GB free"],
      [{ state: "error", message: "target folder not available: /mnt/x" }, "Error: target folder not available: /mnt/x"],
      [{ state: "starting" }, "Starting …"],
    ]) {
      await p.emit("status", status);
      assert.equal(await p.text("#settings-status"), text);
    }
    await p.close();
  });
  await t.test("firewall banner", async () => {
    const p = await openSettings("de", { firewall_status: { value: "blocked" }, firewall_allow: { error: "Die Firewall-Regel konnte nicht angelegt werden: the helper did not finish in time" } });
    assert.equal(await p.visible("#settings-firewall"), true);
    await p.page.click("#settings-firewall-allow");
    await p.page.waitForSelector("#settings-firewall-error:not([hidden])");
    assert.equal(await p.text("#settings-firewall-error"), "Die Firewall-Regel konnte nicht angelegt werden: the helper did not finish in time");
    assert.equal(await p.visible("#settings-firewall"), true);
    await h.screenshot(p.page, "settings-firewall-failed-de");
    await p.emit("firewall", "allowed");
    assert.equal(await p.visible("#settings-firewall"), false);
    await p.close();
  });
  await t.test("open folder, log folder, connect a phone, close; failures ignored", async () => {
    const p = await openSettings("en", {
      open_target_folder: { error: "Noch kein Zielordner eingerichtet." },
      open_log_folder: { error: "denied" },
      open_pairing: { error: "x" },
    });
    await p.page.click("#settings-open-folder");
    await p.page.click("#settings-open-logs");
    await p.page.click("#settings-pair");
    await p.called("open_pairing");
    await p.settled();
    assert.equal((await p.commands("open_target_folder")).length, 1);
    assert.equal((await p.commands("open_log_folder")).length, 1);
    assert.equal(await p.page.locator("p.error:not([hidden])").count(), 0);
    assert.deepEqual(p.errors, []);
    assert.equal(await p.page.getAttribute("#settings-open-logs", "title"), "Logs for troubleshooting");
    await p.page.click("#settings-close");
    assert.deepEqual(await p.windowCalls(), [{ op: "close" }]);
    await p.close();
  });
});

test("device names and paths from outside are shown as text", async () => {
  const longPath = "/home/anna/" + "sehr-langer-ordnername-ohne-leerzeichen".repeat(4) + "/Lumidock";
  const p = await openSettings("en", {
    get_config: { value: { target_dir: longPath, server_name: HOSTILE, day_folders: false } },
    list_devices: { value: [{ fingerprint: "f", display_name: HOSTILE, folder_name: "$' $& {date}", paired_at: "2026-02-26T14:05:00Z" }] },
    get_last_run: { value: { device: HOSTILE, count: 2, path: "/x", finished_at_ms: 0 } },
    set_folder_layout: { error: HOSTILE },
  });
  assert.equal(await p.text("#settings-server-name"), HOSTILE);
  assert.equal(await p.page.inputValue("#settings-name"), HOSTILE);
  assert.equal(await p.text("#settings-folder-path"), longPath);
  const [item] = await deviceItems(p);
  assert.equal(item.name, HOSTILE);
  assert.equal(item.meta, " → folder “$' $& {date}” · connected Feb 26, 2026, 3:05 PM");
  assert.match(await p.text("#settings-last-run"), /2 new files from “<img src=x onerror="window.__pwned=1">\$&<\/textarea>”$/);
  // The refusal comes at once and checks the month again, so a plain click.
  await p.page.click('input[name="layout"][value="day"]');
  await p.page.waitForFunction(() => document.getElementById("layout-result").textContent.startsWith("Error"));
  assert.equal(await p.text("#layout-result"), "Error: " + HOSTILE);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll("img").length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  // The long path breaks inside the banner; the button keeps its size at the right.
  const box = await p.page.evaluate(() => {
    const banner = document.querySelector("#view-settings .brand").getBoundingClientRect();
    const button = document.getElementById("settings-open-folder").getBoundingClientRect();
    const path = document.getElementById("settings-folder-path").getBoundingClientRect();
    return { bannerRight: banner.right, buttonRight: button.right, pathRight: path.right, buttonLeft: button.left, buttonHeight: button.height };
  });
  assert.ok(box.pathRight <= box.buttonLeft, JSON.stringify(box));
  assert.ok(box.buttonRight <= box.bannerRight, JSON.stringify(box));
  assert.ok(box.buttonHeight < 50, JSON.stringify(box));
  await h.screenshot(p.page, "settings-hostile-en");
  await p.close();
});

test("a failed layout change is drawn as an error, and the next report as a report again", async () => {
  const p = await openSettings("en", {
    set_folder_layout: [{ error: "disk full" }, { value: { moved: 2, unchanged: 0, missing: 0, errors: 0 } }],
  });
  // The failure puts the check back at once.
  await p.page.click('input[name="layout"][value="day"]');
  await p.page.waitForFunction(() => document.getElementById("layout-result").textContent.startsWith("Error"));
  const look = () => p.page.$eval("#layout-result", (el) => [el.className, getComputedStyle(el).color,
    getComputedStyle(el).backgroundColor]);
  assert.deepEqual(await look(), ["error", "rgb(179, 38, 30)", "rgba(0, 0, 0, 0)"]);
  await h.screenshot(p.page, "settings-layout-error-en");
  await p.page.waitForFunction(() => !document.querySelector('input[name="layout"]').disabled);
  await p.page.check('input[name="layout"][value="day"]');
  await p.page.waitForFunction(() => document.getElementById("layout-result").textContent.startsWith("Done"));
  assert.deepEqual(await look(), ["success", "rgb(26, 30, 40)", "rgb(232, 240, 252)"]);
  await p.close();
});

test("a late get_config never replaces what the user typed meanwhile", async () => {
  const p = await h.openPage({ label: "settings", answers: shell("settings", "en", { get_config: { defer: true } }) });
  await p.called("get_config");
  await p.page.fill("#settings-name", "Büro");
  await p.settle("get_config", { value: CONFIG });
  await p.called("firewall_status");
  await p.settled();
  assert.equal(await p.page.inputValue("#settings-name"), "Büro");
  assert.equal(await p.page.inputValue("#settings-target"), CONFIG.target_dir);
  // The banner shows what is saved, not what is typed.
  assert.equal(await p.text("#settings-server-name"), CONFIG.server_name);
  await p.close();
});
