// The wizard view: defaults, the folder dialog, Next with its save and server
// start, the firewall step, the connect step with the QR panel, and finish.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");
const { shell, pairingInfo } = require("./fixtures");

before(h.launch);
after(h.close);

const DEFAULTS = { target_dir: "/home/anna/Bilder/Lumidock", server_name: "anna-laptop", configured: false };
const STEPS = ["#wizard-step-1", "#wizard-step-firewall", "#wizard-step-2"];

async function openWizard(lang = "en", overrides = {}, options = {}, extra = {}) {
  const p = await h.openPage({ label: "wizard", answers: shell("wizard", lang, overrides), ...extra }, options);
  await p.subscribed("tray");
  await p.settled();
  return p;
}

async function shownStep(p) {
  const shown = [];
  for (const step of STEPS) if (await p.visible(step)) shown.push(step);
  return shown;
}

// Classes and visibility of the step markers of one section.
const markers = (p, section) => p.page.$$eval(`${section} .steps li`, (items) =>
  items.map((li) => [li.className, !li.hidden]));

// The number or tick each visible marker shows, as drawn by the counters.
const markerLabels = (p, section) => p.page.$$eval(`${section} .steps li`, (items) => {
  let n = 0;
  return items.filter((li) => !li.hidden).map((li) => {
    n += 1;
    return li.classList.contains("done") ? "✓" : String(n);
  });
});

test("main path in both languages, firewall allowed", async (t) => {
  const cases = [
    { lang: "en", next: "Next", later: "Connect later", done: "Done" },
    { lang: "de", next: "Weiter", later: "Später verbinden", done: "Fertig" },
  ];
  for (const c of cases) {
    await t.test(c.lang, async () => {
      const p = await openWizard(c.lang, {
        pairing_start: [{ value: pairingInfo(1) }, { value: pairingInfo(2) }],
      });
      assert.deepEqual(await shownStep(p), ["#wizard-step-1"]);
      assert.equal(await p.page.inputValue("#target-dir"), DEFAULTS.target_dir);
      assert.equal(await p.page.inputValue("#server-name"), DEFAULTS.server_name);
      assert.equal(await p.text("#wizard-next"), c.next);
      assert.deepEqual((await p.calls()).slice(0, 3), [
        { cmd: "get_locale" }, { cmd: "wizard_defaults" }, { cmd: "firewall_status" },
      ]);
      await h.screenshot(p.page, `wizard-folder-${c.lang}`);
      await p.page.click("#view-wizard details summary");
      await h.screenshot(p.page, `wizard-folder-advanced-${c.lang}`);

      await p.page.click("#wizard-next");
      await p.called("pairing_start");
      await p.settled();
      assert.deepEqual(await p.commands("wizard_save"), [{
        cmd: "wizard_save",
        args: { targetDir: DEFAULTS.target_dir, serverName: DEFAULTS.server_name, dayFolders: false },
      }]);
      assert.equal((await p.commands("wizard_start")).length, 1);
      assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
      assert.deepEqual(await markerLabels(p, "#wizard-step-2"), ["✓", "✓", "3"]);
      assert.equal(await p.page.locator("#wizard-qr svg").count(), 1);
      assert.equal(await p.page.inputValue("#wizard-payload"), pairingInfo(1).pair_url);
      assert.equal(await p.text("#wizard-later"), c.later);
      assert.equal(await p.visible("#wizard-done"), false);
      await h.screenshot(p.page, `wizard-connect-${c.lang}`);

      await p.emit("server-event", { event: "device_paired", fingerprint: "f", display_name: "Pixel 8", folder_name: "Pixel 8" });
      await p.called("pairing_start", 2);
      await p.settled();
      assert.equal(await p.visible("#wizard-paired"), true);
      assert.match(await p.text("#wizard-paired"), /Pixel 8/);
      assert.equal(await p.visible("#wizard-later"), false);
      assert.equal(await p.visible("#wizard-done"), true);
      assert.equal(await p.text("#wizard-done"), c.done);
      assert.match(await p.page.$eval("#wizard-qr desc", (el) => el.textContent), /code 2/);
      // The wizard never retitles its window.
      assert.deepEqual(await p.windowCalls(), []);
      await h.screenshot(p.page, `wizard-paired-${c.lang}`);

      await p.emit("server-event", { event: "device_paired", fingerprint: "g", display_name: "iPhone", folder_name: "iPhone" });
      await p.called("pairing_start", 3);
      assert.match(await p.text("#wizard-paired"), /iPhone/);

      await p.page.click("#wizard-done");
      await p.called("pairing_stop");
      assert.deepEqual(await p.windowCalls(), [{ op: "close" }]);
      assert.deepEqual(await p.violations(), []);
      await p.close();
    });
  }
});

test("firewall not needed: no firewall marker anywhere, Next goes straight to connect", async () => {
  const p = await openWizard("en", { firewall_status: { value: "not_needed" } });
  for (const section of STEPS) {
    assert.deepEqual((await markers(p, section)).map(([, shown]) => shown), [true, false, true]);
  }
  assert.deepEqual(await markerLabels(p, "#wizard-step-1"), ["1", "2"]);
  await h.screenshot(p.page, "wizard-folder-no-firewall-en");
  await p.page.click("#wizard-next");
  await p.called("pairing_start");
  assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
  assert.deepEqual(await markerLabels(p, "#wizard-step-2"), ["✓", "2"]);
  await h.screenshot(p.page, "wizard-connect-no-firewall-en");
  await p.close();
});

test("the renewal of the wizard's code runs every 540,000 ms from the connect step", async () => {
  const p = await openWizard("en", {}, { clock: true });
  await p.page.clock.runFor(2 * 540000);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 0);
  await p.page.click("#wizard-next");
  await p.called("pairing_start");
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 2);
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 3);
  await p.page.click("#wizard-later");
  await p.called("pairing_stop");
  await p.page.clock.runFor(3 * 540000);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 3);
  assert.deepEqual(await p.windowCalls(), [{ op: "close" }]);
  await p.close();
});

test("new addresses replace the connect step's code, and ask for nothing before that step", async () => {
  const p = await openWizard("en", { firewall_status: { value: "not_needed" }, pairing_start: [
    { value: { ...pairingInfo(1), hints: [] } }, { value: { ...pairingInfo(2), hints: ["10.0.0.5:8737"] } }] });
  await p.emit("hints", ["10.0.0.5:8737"]);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 0);
  await p.page.click("#wizard-next");
  await p.called("pairing_start");
  await p.settled();
  await p.emit("hints", ["10.0.0.5:8737"]);
  await p.called("pairing_start", 2);
  await p.settled();
  assert.match(await p.page.$eval("#wizard-qr desc", (el) => el.textContent), /code 2/);
  assert.equal(await p.page.$eval("#wizard-payload", (el) => el.value), pairingInfo(2).pair_url);
  await p.close();
});

test("without a panel's tray the last step's hint speaks of a new start", async (t) => {
  const cases = [
    { lang: "en", text: "Lumidock then runs in the background – start Lumidock again from the application menu to open its window." },
    { lang: "de", text: "Lumidock läuft danach im Hintergrund – starte Lumidock im Anwendungsmenü erneut, um sein Fenster zu öffnen." },
  ];
  for (const c of cases) {
    await t.test(c.lang, async () => {
      const p = await openWizard(c.lang, { tray_shown: { value: false } });
      await p.page.click("#wizard-next");
      await p.called("pairing_start");
      await p.settled();
      assert.equal(await p.text("#wizard-background-hint"), c.text);
      await h.screenshot(p.page, `wizard-connect-no-tray-${c.lang}`);
      await p.close();
    });
  }
});

test("blocked, unknown or a failed firewall_status lead to the firewall step", async (t) => {
  for (const [name, answer] of [["blocked", { value: "blocked" }], ["unknown", { value: "unknown" }], ["fails", { error: "no COM" }]]) {
    await t.test(name, async () => {
      const p = await openWizard("en", { firewall_status: answer });
      await p.page.click("#wizard-next");
      await p.called("wizard_save");
      await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
      assert.deepEqual(await shownStep(p), ["#wizard-step-firewall"]);
      assert.equal((await p.commands("wizard_start")).length, 0);
      assert.deepEqual(await markerLabels(p, "#wizard-step-firewall"), ["✓", "2", "3"]);
      if (name === "blocked") await h.screenshot(p.page, "wizard-firewall-en");
      await p.close();
    });
  }
  await t.test("German", async () => {
    const p = await openWizard("de", { firewall_status: { value: "blocked" } });
    await p.page.click("#wizard-next");
    await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
    assert.equal(await p.text("#wizard-firewall-allow"), "Erlauben");
    assert.equal(await p.text("#wizard-firewall-skip"), "Überspringen");
    await h.screenshot(p.page, "wizard-firewall-de");
    await p.close();
  });
});

test("Allow on the firewall step", async (t) => {
  const cases = [
    { name: "allowed", allow: { value: "allowed" }, step: "#wizard-step-2", error: null },
    { name: "unknown", allow: { value: "unknown" }, step: "#wizard-step-2", error: null },
    { name: "still blocked", allow: { value: "blocked" }, step: "#wizard-step-firewall", error: "Still blocked – please try again." },
    { name: "cancelled", allow: { error: "The system did not grant permission – the firewall rule was not added." },
      step: "#wizard-step-firewall", error: "The system did not grant permission – the firewall rule was not added." },
    { name: "server start fails", allow: { value: "allowed" }, start: { error: "Server konnte nicht starten: Port belegt" },
      step: "#wizard-step-firewall", error: "Server konnte nicht starten: Port belegt" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const overrides = { firewall_status: { value: "blocked" }, firewall_allow: { defer: true } };
      if (c.start) overrides.wizard_start = c.start;
      const p = await openWizard("en", overrides);
      await p.page.click("#wizard-next");
      await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
      await p.page.click("#wizard-firewall-allow");
      await p.called("firewall_allow");
      assert.equal(await p.page.isDisabled("#wizard-firewall-allow"), true);
      assert.equal(await p.text("#wizard-firewall-allow"), "Waiting for the system …");
      if (c.name === "allowed") await h.screenshot(p.page, "wizard-firewall-working-en");
      await p.settle("firewall_allow", c.allow);
      await p.page.waitForFunction(() => !document.getElementById("wizard-firewall-allow").disabled);
      if (c.step === "#wizard-step-2") await p.called("pairing_start");
      await p.settled();
      assert.deepEqual(await shownStep(p), [c.step]);
      assert.equal(await p.text("#wizard-firewall-allow"), "Allow");
      if (c.error === null) {
        assert.equal(await p.visible("#wizard-firewall-error"), false);
        assert.deepEqual(await markerLabels(p, "#wizard-step-2"), ["✓", "✓", "3"]);
      } else {
        assert.equal(await p.text("#wizard-firewall-error"), c.error);
        assert.equal(await p.visible("#wizard-firewall-error"), true);
        assert.equal(await p.page.isDisabled("#wizard-firewall-skip"), false);
        if (c.name === "still blocked") await h.screenshot(p.page, "wizard-firewall-still-blocked-en");
      }
      await p.close();
    });
  }
  await t.test("still blocked, then Skip goes on", async () => {
    const p = await openWizard("en", { firewall_status: { value: "blocked" }, firewall_allow: { value: "blocked" } });
    await p.page.click("#wizard-next");
    await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
    await p.page.click("#wizard-firewall-allow");
    await p.page.waitForSelector("#wizard-firewall-error:not([hidden])");
    await p.page.click("#wizard-firewall-skip");
    await p.called("pairing_start");
    assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
    await p.close();
  });
});

test("Skip: the connect step shows the firewall step numbered, not ticked", async (t) => {
  await t.test("server starts", async () => {
    const p = await openWizard("en", { firewall_status: { value: "unknown" }, wizard_start: { defer: true } });
    await p.page.click("#wizard-next");
    await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
    await p.page.click("#wizard-firewall-skip");
    await p.called("wizard_start");
    assert.equal(await p.page.isDisabled("#wizard-firewall-skip"), true);
    await p.settle("wizard_start", { value: null });
    await p.called("pairing_start");
    await p.settled();
    assert.equal(await p.page.isDisabled("#wizard-firewall-skip"), false);
    assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
    assert.deepEqual(await markers(p, "#wizard-step-2"), [["done", true], ["win-only", true], ["active", true]]);
    assert.deepEqual(await markerLabels(p, "#wizard-step-2"), ["✓", "2", "3"]);
    await h.screenshot(p.page, "wizard-connect-skipped-en");
    await p.close();
  });
  await t.test("server start fails", async () => {
    const p = await openWizard("en", {
      firewall_status: { value: "blocked" },
      wizard_start: { error: "The server is not running yet – please finish the setup first." },
    });
    await p.page.click("#wizard-next");
    await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
    await p.page.click("#wizard-firewall-skip");
    await p.page.waitForSelector("#wizard-firewall-error:not([hidden])");
    assert.equal(await p.text("#wizard-firewall-error"), "The server is not running yet – please finish the setup first.");
    assert.deepEqual(await shownStep(p), ["#wizard-step-firewall"]);
    assert.equal(await p.page.isDisabled("#wizard-firewall-skip"), false);
    assert.deepEqual(await markers(p, "#wizard-step-2"), [["done", true], ["win-only", true], ["active", true]]);
    await p.close();
  });
});

test("Next: save errors, start errors and a retry that saves again", async (t) => {
  const cases = [
    ["empty folder", { wizard_save: { error: "Please choose a target folder." } }, "Please choose a target folder.", 0],
    ["empty name", { wizard_save: { error: "Please enter a name for this PC." } }, "Please enter a name for this PC.", 0],
    ["folder not creatable", { wizard_save: { error: "Zielordner nicht anlegbar: Permission denied (os error 13)" } },
      "Zielordner nicht anlegbar: Permission denied (os error 13)", 0],
    ["server start", { wizard_start: { error: "Server could not start: address in use" } }, "Server could not start: address in use", 1],
  ];
  for (const [name, overrides, text, starts] of cases) {
    await t.test(name, async () => {
      const p = await openWizard("en", overrides);
      await p.page.fill("#target-dir", "   ");
      await p.page.click("#wizard-next");
      await p.page.waitForSelector("#wizard-error:not([hidden])");
      assert.equal(await p.text("#wizard-error"), text);
      assert.deepEqual(await shownStep(p), ["#wizard-step-1"]);
      assert.equal(await p.page.isDisabled("#wizard-next"), false);
      assert.equal((await p.commands("wizard_start")).length, starts);
      assert.equal((await p.commands("wizard_save"))[0].args.targetDir, "   ");
      if (name === "empty folder") await h.screenshot(p.page, "wizard-save-error-en");
      await p.close();
    });
  }
  await t.test("retry after a failed start saves again with the fields as they stand", async () => {
    const p = await openWizard("en", {
      wizard_start: [{ error: "Server could not start: address in use" }, { value: null }],
    });
    await p.page.click("#wizard-next");
    await p.page.waitForSelector("#wizard-error:not([hidden])");
    await p.page.fill("#server-name", "Büro");
    await p.page.click("#wizard-next");
    await p.called("pairing_start");
    assert.equal(await p.visible("#wizard-error"), false);
    const saves = await p.commands("wizard_save");
    assert.equal(saves.length, 2);
    assert.equal(saves[1].args.serverName, "Büro");
    assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
    await p.close();
  });
  await t.test("Next stays disabled for the save and the start", async () => {
    const p = await openWizard("en", { wizard_save: { defer: true }, wizard_start: { defer: true } });
    await p.page.click("#wizard-next");
    await p.called("wizard_save");
    assert.equal(await p.page.isDisabled("#wizard-next"), true);
    await p.settle("wizard_save", { value: null });
    await p.called("wizard_start");
    assert.equal(await p.page.isDisabled("#wizard-next"), true);
    await p.settle("wizard_start", { value: null });
    await p.page.waitForFunction(() => !document.getElementById("wizard-next").disabled);
    await p.close();
  });
});

test("the day-folder choice, Enter in the fields, and the name field's limit", async () => {
  const longName = "N".repeat(60);
  const p = await openWizard("en", { wizard_defaults: { value: { ...DEFAULTS, server_name: longName } } });
  assert.equal(await p.page.inputValue("#server-name"), longName);
  await p.page.press("#server-name", "Enter");
  await p.page.press("#target-dir", "Enter");
  await p.settled();
  assert.equal((await p.commands("wizard_save")).length, 0);
  await p.page.fill("#server-name", "");
  await p.page.type("#server-name", "x".repeat(60));
  assert.equal((await p.page.inputValue("#server-name")).length, 48);
  await p.page.click("#view-wizard details summary");
  await p.page.check("#day-folders");
  // The section closed again: the box still counts.
  await p.page.click("#view-wizard details summary");
  await p.page.click("#wizard-next");
  await p.called("wizard_save");
  assert.equal((await p.commands("wizard_save"))[0].args.dayFolders, true);
  await p.close();
  const q = await openWizard("en", { wizard_defaults: { value: { ...DEFAULTS, server_name: longName } } });
  await q.page.click("#wizard-next");
  await q.called("wizard_save");
  assert.deepEqual((await q.commands("wizard_save"))[0].args, { targetDir: DEFAULTS.target_dir, serverName: longName, dayFolders: false });
  await q.close();
});

test("the folder dialog", async (t) => {
  const cases = [
    { name: "a folder is chosen", dialog: { value: "/media/usb/Fotos" }, field: "/media/usb/Fotos", error: null },
    { name: "cancelled", dialog: { value: null }, field: DEFAULTS.target_dir, error: null },
    { name: "fails", dialog: { error: "dialog refused: not allowed" }, field: DEFAULTS.target_dir, error: "dialog refused: not allowed" },
    { name: "no dialog in the interface", dialog: "missing", field: DEFAULTS.target_dir, error: /^TypeError: / },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openWizard("de", {}, {}, { dialog: c.dialog });
      await p.page.click("#pick-dir");
      if (c.dialog !== "missing") {
        await p.page.waitForFunction(() => window.__fake.calls.some((x) => x.dialog));
        assert.deepEqual((await p.calls()).find((x) => x.dialog).dialog,
          { directory: true, multiple: false, defaultPath: DEFAULTS.target_dir, title: "Zielordner wählen" });
      }
      await p.settled();
      if (c.error !== null) await p.page.waitForSelector("#wizard-error:not([hidden])");
      assert.equal(await p.page.inputValue("#target-dir"), c.field);
      assert.equal(await p.page.isDisabled("#pick-dir"), false);
      if (c.error === null) assert.equal(await p.visible("#wizard-error"), false);
      else if (c.error instanceof RegExp) assert.match(await p.text("#wizard-error"), c.error);
      else assert.equal(await p.text("#wizard-error"), c.error);
      await p.close();
    });
  }
});

test("wizard_defaults failing: error line on top, empty fields, dead buttons", async () => {
  const p = await h.openPage({ label: "wizard", answers: shell("wizard", "en", { wizard_defaults: { error: "kaputt" } }) });
  await p.page.waitForSelector("body > p.error");
  assert.equal(await p.text("body > p.error"), "Error: kaputt");
  assert.equal(await p.visible("#view-wizard"), true);
  assert.equal(await p.page.inputValue("#target-dir"), "");
  await p.page.click("#wizard-next");
  await p.page.click("#pick-dir");
  await p.settled();
  assert.equal((await p.commands("wizard_save")).length, 0);
  assert.equal((await p.calls()).some((c) => c.dialog), false);
  await h.screenshot(p.page, "wizard-defaults-error-en");
  await p.close();
});

test("the server-event subscription failing: buttons work, a pairing swaps nothing", async () => {
  const p = await h.openPage({ label: "wizard", answers: shell("wizard"), listenFails: { "server-event": "denied" } });
  await p.page.waitForSelector("body > p.error");
  assert.equal(await p.text("body > p.error"), "Error: denied");
  await p.page.click("#wizard-next");
  await p.called("pairing_start");
  assert.deepEqual(await shownStep(p), ["#wizard-step-2"]);
  await p.page.click("#wizard-later");
  await p.called("pairing_stop");
  assert.deepEqual(await p.windowCalls(), [{ op: "close" }]);
  await p.close();
});

test("texts from outside in the wizard are shown as text", async () => {
  const hostile = '</textarea><img src=x onerror="window.__pwned=1">$&';
  const p = await openWizard("en", {
    wizard_defaults: { value: { target_dir: hostile, server_name: "$' $&", configured: true } },
    wizard_save: { error: hostile },
  });
  assert.equal(await p.page.inputValue("#target-dir"), hostile);
  assert.equal(await p.page.inputValue("#server-name"), "$' $&");
  await p.page.click("#wizard-next");
  await p.page.waitForSelector("#wizard-error:not([hidden])");
  assert.equal(await p.text("#wizard-error"), hostile);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll("img").length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test("settings that could not be read: the wizard says where they were kept", async (t) => {
  const copy = "/home/anna/.config/Lumidock/config.json.unreadable-20260309T120405Z";
  const cases = [
    { name: "en", lang: "en", copy, text: `The previous settings could not be read. They were kept as ${copy} – the settings below start afresh.` },
    { name: "de", lang: "de", copy, text: `Die bisherigen Einstellungen waren nicht lesbar. Sie wurden als ${copy} aufbewahrt – die Einstellungen unten beginnen neu.` },
    // A name from the file system is text in an isolated element of its own,
    // without the direction controls that could reorder the sentence.
    { name: "hostile name", lang: "en", copy: "/tmp/\u202e<b>x</b>$&", shown: "/tmp/<b>x</b>$&",
      text: "The previous settings could not be read. They were kept as /tmp/<b>x</b>$& – the settings below start afresh." },
    { name: "no copy", lang: "en", copy: null, text: null },
    { name: "answer without the field", lang: "en", copy: undefined, text: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const defaults = { ...DEFAULTS };
      if (c.copy !== undefined) defaults.unreadable_copy = c.copy;
      const p = await openWizard(c.lang, { wizard_defaults: { value: defaults } });
      assert.equal(await p.visible("#wizard-config-kept"), c.text !== null);
      if (c.text !== null) {
        assert.equal(await p.text("#wizard-config-kept-text"), c.text);
        assert.deepEqual(await p.page.$$eval("#wizard-config-kept-text bdi", (els) => els.map((el) => el.textContent)), [c.shown ?? c.copy]);
        assert.equal(await p.page.locator("#wizard-config-kept-text b").count(), 0);
        if (c.name === c.lang) await h.screenshot(p.page, `wizard-config-kept-${c.lang}`);
      }
      // The fields still carry the defaults, and Next saves as always.
      assert.equal(await p.page.inputValue("#target-dir"), DEFAULTS.target_dir);
      await p.page.click("#wizard-next");
      await p.called("wizard_save");
      await p.close();
    });
  }
});

test("one action at a time on the firewall step: Allow, then Allow and Skip while the server starts", async () => {
  const p = await openWizard("en", {
    firewall_status: { value: "blocked" }, firewall_allow: { defer: true }, wizard_start: { defer: true },
  }, { clock: true });
  await p.page.click("#wizard-next");
  await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
  await p.page.click("#wizard-firewall-allow");
  await p.called("firewall_allow");
  // The prompt runs: neither button can start a second action.
  assert.deepEqual([await p.page.isDisabled("#wizard-firewall-allow"), await p.page.isDisabled("#wizard-firewall-skip")],
    [true, true]);
  await p.settle("firewall_allow", { value: "allowed" });
  await p.called("wizard_start");
  await p.settled();
  // The prompt is over and the server starts: still one action.
  assert.deepEqual([await p.page.isDisabled("#wizard-firewall-allow"), await p.page.isDisabled("#wizard-firewall-skip")],
    [true, true]);
  assert.equal(await p.text("#wizard-firewall-allow"), "Allow");
  for (const id of ["wizard-firewall-allow", "wizard-firewall-allow", "wizard-firewall-skip"]) {
    await p.page.locator("#" + id).dispatchEvent("click");
  }
  await p.settled();
  await p.settle("wizard_start", { value: null });
  await p.called("pairing_start");
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 2);
  await p.page.click("#wizard-later");
  await p.called("pairing_stop");
  await p.page.clock.runFor(3 * 540000);
  await p.settled();
  assert.equal((await p.commands("firewall_allow")).length, 1);
  assert.equal((await p.commands("wizard_start")).length, 1);
  assert.equal((await p.commands("pairing_start")).length, 2);
  await p.close();
});

test("the QR panel starts once: a second start neither asks again nor adds a timer", async () => {
  const p = await openWizard("en", {}, { clock: true });
  await p.page.evaluate(() => {
    window.__panel = new QrPanel($("wizard-qr"), $("wizard-payload"), $("wizard-paired"));
    window.__panel.start();
    window.__panel.start();
  });
  await p.called("pairing_start");
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 2);
  await p.page.evaluate(() => window.__panel.stop());
  await p.page.clock.runFor(3 * 540000);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 2);
  await p.close();
});

test("answers that come late never replace what the user typed meanwhile", async (t) => {
  await t.test("firewall_status late: the typed folder and name are saved", async () => {
    const p = await h.openPage({ label: "wizard", answers: shell("wizard", "en", { firewall_status: { defer: true } }) });
    await p.called("firewall_status");
    await p.page.waitForFunction((v) => document.getElementById("target-dir").value === v, DEFAULTS.target_dir);
    await p.page.fill("#target-dir", "/srv/fotos");
    await p.page.fill("#server-name", "Büro");
    await p.settle("firewall_status", { value: "allowed" });
    await p.subscribed("server-event");
    assert.equal(await p.page.inputValue("#target-dir"), "/srv/fotos");
    assert.equal(await p.page.inputValue("#server-name"), "Büro");
    await p.page.click("#wizard-next");
    await p.called("wizard_save");
    assert.deepEqual((await p.commands("wizard_save"))[0].args,
      { targetDir: "/srv/fotos", serverName: "Büro", dayFolders: false });
    await p.close();
  });
  await t.test("wizard_defaults late: the typed folder stays, the untouched name is filled", async () => {
    const p = await h.openPage({ label: "wizard", answers: shell("wizard", "en", { wizard_defaults: { defer: true } }) });
    await p.called("wizard_defaults");
    await p.page.fill("#target-dir", "/srv/fotos");
    await p.settle("wizard_defaults", { value: DEFAULTS });
    await p.subscribed("server-event");
    assert.equal(await p.page.inputValue("#target-dir"), "/srv/fotos");
    assert.equal(await p.page.inputValue("#server-name"), DEFAULTS.server_name);
    await p.close();
  });
});

test("the folder button is disabled while its dialog is open", async () => {
  const p = await openWizard("en", {}, {}, { dialog: { defer: true } });
  await p.page.click("#pick-dir");
  await p.page.waitForFunction(() => window.__fake.calls.some((x) => x.dialog));
  assert.equal(await p.page.isDisabled("#pick-dir"), true);
  await p.page.locator("#pick-dir").dispatchEvent("click");
  await p.settled();
  assert.equal((await p.calls()).filter((x) => x.dialog).length, 1);
  await p.settle("dialog", { value: "/media/usb" });
  await p.page.waitForFunction(() => !document.getElementById("pick-dir").disabled);
  assert.equal(await p.page.inputValue("#target-dir"), "/media/usb");
  await p.close();
});
