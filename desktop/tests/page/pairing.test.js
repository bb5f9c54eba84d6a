// The pairing view: QR panel with its renewal, pairings, the header rule,
// the firewall banner and the Close button.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");
const { shell, pairingInfo } = require("./fixtures");

before(h.launch);
after(h.close);

const HOSTILE = '<img src=x onerror="window.__pwned=1">$&</textarea>';

async function openPair(lang = "en", overrides = {}, options = {}) {
  const p = await h.openPage({ label: "pair", answers: shell("pair", lang, overrides) }, options);
  await p.called("tray_shown");
  await p.settled();
  return p;
}

const qrCode = (p) => p.page.$eval("#pair-qr", (el) => {
  const desc = el.querySelector("svg desc");
  return desc ? desc.textContent : el.textContent;
});
const payload = (p) => p.page.$eval("#pair-payload", (el) => el.value);

async function assertNoMarkupFromOutside(p) {
  assert.equal(await p.page.evaluate(() => document.querySelectorAll("img").length), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
}

test("main path in both languages: code, server name, status, calls in order", async (t) => {
  const cases = [
    { lang: "en", status: "Ready", title: "Connect a new device", close: "Close" },
    { lang: "de", status: "Bereit", title: "Neues Gerät verbinden", close: "Schließen" },
  ];
  for (const c of cases) {
    await t.test(c.lang, async () => {
      const p = await openPair(c.lang);
      assert.equal(await qrCode(p), "code 1");
      assert.equal(await p.page.locator("#pair-qr svg").count(), 1);
      assert.equal(await payload(p), pairingInfo(1).pair_url);
      assert.equal(await p.text("#pair-server-name"), "Büro-PC");
      assert.equal(await p.text("#pair-status"), c.status);
      assert.equal(await p.text("#pair-title"), c.title);
      assert.equal(await p.text("#pair-close"), c.close);
      assert.equal(await p.visible("#pair-more"), false);
      assert.equal(await p.visible("#pair-paired"), false);
      assert.equal(await p.visible("#pair-firewall"), false);
      assert.deepEqual(await p.calls(), [
        { cmd: "get_locale" },
        { cmd: "pairing_start" },
        { listen: "hints" },
        { cmd: "get_status" },
        { listen: "status" },
        { listen: "server-event" },
        { listen: "firewall" },
        { cmd: "firewall_status" },
        { listen: "tray" },
        { cmd: "tray_shown" },
      ]);
      await p.page.click("#view-pair details summary");
      await h.screenshot(p.page, `pair-ready-${c.lang}`);
      assert.deepEqual(await p.violations(), []);
      await p.close();
    });
  }
});

test("the hint below Close names the tray only while a panel's tray shows the icon", async (t) => {
  const cases = [
    { lang: "en", tray: "“Close” only closes this window – Lumidock keeps running in the system tray of the panel.",
      none: "“Close” only closes this window – Lumidock keeps running in the background; start it again from the application menu to open its window." },
    { lang: "de", tray: "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Infobereich der Kontrollleiste weiter.",
      none: "„Schließen“ schließt nur dieses Fenster – Lumidock läuft im Hintergrund weiter; starte es im Anwendungsmenü erneut, um sein Fenster zu öffnen." },
  ];
  for (const c of cases) {
    await t.test(c.lang, async () => {
      const p = await openPair(c.lang, { tray_shown: { value: false } });
      assert.equal(await p.text("#pair-background-hint"), c.none);
      await h.screenshot(p.page, `pair-no-tray-${c.lang}`);
      // A panel's tray starts, and ends again.
      await p.emit("tray", true);
      assert.equal(await p.text("#pair-background-hint"), c.tray);
      await p.emit("tray", false);
      assert.equal(await p.text("#pair-background-hint"), c.none);
      await p.close();
    });
  }
  // A shell that cannot say keeps the tray's text.
  const p = await openPair("en", { tray_shown: { error: "unknown command" } });
  assert.equal(await p.text("#pair-background-hint"), cases[0].tray);
  await p.close();
});

test("the code is renewed every 540,000 ms, and the server name stays the first one", async () => {
  const p = await openPair("en", {
    pairing_start: [{ value: pairingInfo(1) }, { value: pairingInfo(2, "Anderer Name") }, { value: pairingInfo(3, "Dritter") }],
  }, { clock: true });
  assert.equal((await p.commands("pairing_start")).length, 1);
  await p.page.clock.runFor(539999);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 1);
  await p.page.clock.runFor(1);
  await p.called("pairing_start", 2);
  await p.settled();
  assert.equal(await qrCode(p), "code 2");
  assert.equal(await payload(p), pairingInfo(2).pair_url);
  assert.equal(await p.text("#pair-server-name"), "Büro-PC");
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 3);
  await p.settled();
  assert.equal(await qrCode(p), "code 3");
  assert.equal((await p.commands("pairing_start")).length, 3);
  await p.close();
});

test("new addresses bring a code that names them; the same addresses and a closed panel ask for none", async () => {
  const withHints = (n, hints) => ({ value: { ...pairingInfo(n), hints } });
  const p = await openPair("en", {
    pairing_start: [withHints(1, ["192.168.1.20:8737"]), withHints(2, ["10.0.0.5:8737"]),
      withHints(3, ["10.0.0.5:8737", "192.168.7.9:8737"])],
  });
  await p.emit("hints", ["192.168.1.20:8737"]);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 1, "the code names these addresses already");

  await p.emit("hints", ["10.0.0.5:8737"]);
  await p.called("pairing_start", 2);
  await p.settled();
  assert.equal(await qrCode(p), "code 2");
  assert.equal(await payload(p), pairingInfo(2).pair_url);
  await p.emit("hints", ["10.0.0.5:8737"]);
  await p.emit("hints", ["10.0.0.5:8737", "192.168.7.9:8737"]);
  await p.called("pairing_start", 3);
  await p.settled();
  assert.equal(await qrCode(p), "code 3");
  assert.equal((await p.commands("pairing_start")).length, 3);
  // Without any address at all, the code that named some goes too.
  await p.emit("hints", []);
  await p.called("pairing_start", 4);

  await p.page.click("#pair-close");
  await p.emit("hints", ["172.16.0.4:8737"]);
  await p.settled();
  assert.equal((await p.commands("pairing_start")).length, 4, "Close stopped the panel");
  await p.close();
});

test("a pairing shows the success line, a fresh code and the paired header", async () => {
  const p = await openPair("en", {
    pairing_start: [{ value: pairingInfo(1) }, { value: pairingInfo(2) }, { value: pairingInfo(3) }],
  });
  // Before any pairing here, receiving changes only the status line.
  await p.emit("status", { state: "receiving", device: "Pixel", file: "IMG_1.jpg", percent: 12 });
  assert.equal(await p.text("#pair-status"), "Receiving IMG_1.jpg … 12 %");
  assert.equal(await p.text("#pair-title"), "Connect a new device");
  assert.deepEqual(await p.windowCalls(), []);

  await p.emit("server-event", { event: "file_stored", device: "Pixel", name: "a.jpg", path: "/x", duplicate: false });
  await p.emit("status", { state: "ready" });
  assert.equal((await p.commands("pairing_start")).length, 1);

  await p.emit("server-event", { event: "device_paired", fingerprint: "fp", display_name: "Pixel 8", folder_name: "Pixel 8" });
  await p.called("pairing_start", 2);
  await p.settled();
  assert.equal(await qrCode(p), "code 2");
  assert.equal(await p.text("#pair-paired"),
    "✓ “Pixel 8” is now connected. The first backup starts on the phone – it is faster while charging.");
  assert.equal(await p.visible("#pair-paired"), true);
  assert.equal(await p.text("#pair-title"), "“Pixel 8” is connected");
  assert.equal(await p.visible("#pair-more"), true);
  assert.deepEqual(await p.windowCalls(), [{ op: "setTitle", text: "Lumidock" }]);
  await h.screenshot(p.page, "pair-paired-en");

  await p.emit("status", { state: "receiving", device: "Pixel 8", file: "", percent: 50 });
  assert.equal(await p.text("#pair-title"), "Backup in progress");
  assert.equal(await p.text("#pair-status"), "Receiving from Pixel 8 … 50 %");
  await p.emit("status", { state: "receiving", device: "Pixel 8", file: "", percent: 60 });
  assert.equal((await p.windowCalls()).length, 2);
  await h.screenshot(p.page, "pair-receiving-en");
  await p.emit("status", { state: "ready" });
  assert.equal(await p.text("#pair-title"), "“Pixel 8” is connected");
  assert.equal((await p.windowCalls()).length, 3);

  // A second phone: its name everywhere, and yet another code.
  await p.emit("server-event", { event: "device_paired", fingerprint: "fp2", display_name: "iPhone", folder_name: "iPhone" });
  await p.called("pairing_start", 3);
  await p.settled();
  assert.equal(await qrCode(p), "code 3");
  assert.match(await p.text("#pair-paired"), /“iPhone”/);
  assert.equal(await p.text("#pair-title"), "“iPhone” is connected");
  assert.equal(await p.visible("#pair-more"), true);
  await p.close();
});

test("a pairing in German, and one with an empty name, which leaves the header alone", async () => {
  const p = await openPair("de");
  await p.emit("server-event", { event: "device_paired", fingerprint: "fp", display_name: "", folder_name: "x" });
  await p.called("pairing_start", 2);
  assert.equal(await p.text("#pair-paired"),
    "✓ „“ ist jetzt verbunden. Die erste Sicherung startet auf dem Handy – am Ladekabel geht es schneller.");
  assert.equal(await p.text("#pair-title"), "Neues Gerät verbinden");
  assert.equal(await p.visible("#pair-more"), false);
  assert.deepEqual(await p.windowCalls(), []);
  await p.emit("server-event", { event: "device_paired", fingerprint: "fp", display_name: "Annas Handy", folder_name: "x" });
  await p.called("pairing_start", 3);
  assert.equal(await p.text("#pair-title"), "„Annas Handy“ ist verbunden");
  await p.emit("status", { state: "receiving", device: "Annas Handy", file: "IMG_2.heic", percent: 3 });
  assert.equal(await p.text("#pair-title"), "Sicherung läuft");
  await h.screenshot(p.page, "pair-receiving-de");
  await p.close();
});

test("overlapping refreshes: an older answer arriving last does not cover the newer code", async (t) => {
  await t.test("both succeed", async () => {
    const p = await openPair("en", {
      pairing_start: [{ value: pairingInfo(1) }, { defer: true }],
    }, { clock: true });
    await p.page.clock.runFor(540000);
    await p.called("pairing_start", 2);
    await p.emit("server-event", { event: "device_paired", fingerprint: "fp", display_name: "Pixel", folder_name: "Pixel" });
    await p.called("pairing_start", 3);
    assert.equal(await p.pending("pairing_start"), 2);
    await p.settleAt("pairing_start", 1, { value: pairingInfo(3) });
    await p.settled();
    assert.equal(await qrCode(p), "code 3");
    await p.settleAt("pairing_start", 0, { value: pairingInfo(2) });
    await p.settled();
    assert.equal(await qrCode(p), "code 3");
    assert.equal(await payload(p), pairingInfo(3).pair_url);
    await p.close();
  });
  await t.test("the older one fails late", async () => {
    const p = await openPair("en", {
      pairing_start: [{ value: pairingInfo(1) }, { defer: true }],
    }, { clock: true });
    await p.page.clock.runFor(540000);
    await p.emit("server-event", { event: "device_paired", fingerprint: "fp", display_name: "Pixel", folder_name: "Pixel" });
    await p.called("pairing_start", 3);
    await p.settleAt("pairing_start", 1, { value: pairingInfo(3) });
    await p.settleAt("pairing_start", 0, { error: "token withdrawn" });
    await p.settled();
    assert.equal(await qrCode(p), "code 3");
    assert.equal(await p.page.locator("#pair-qr p.error").count(), 0);
    await p.close();
  });
});

test("a failed first refresh: error in the QR box, no server name, the set-up goes on", async () => {
  const p = await openPair("en", {
    pairing_start: [{ error: "The server is not running yet – please finish the setup first." }, { value: pairingInfo(2) }],
  }, { clock: true });
  assert.equal(await p.page.$eval("#pair-qr", (el) => el.innerHTML),
    '<p class="error">No code available: The server is not running yet – please finish the setup first.</p>');
  assert.equal(await p.text("#pair-server-name"), "");
  assert.equal(await payload(p), "");
  assert.ok(p.consoleErrors.some((line) => line.startsWith("pairing_start failed")), p.consoleErrors.join("\n"));
  assert.equal(await p.page.locator("body > p.error").count(), 0);
  await h.screenshot(p.page, "pair-qr-unavailable-en");
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 2);
  await p.settled();
  assert.equal(await qrCode(p), "code 2");
  assert.equal(await p.text("#pair-server-name"), "");
  await p.close();
});

test("a failed later refresh keeps the text box and shows the error in German", async () => {
  const p = await openPair("de", {
    pairing_start: [{ value: pairingInfo(1) }, { error: HOSTILE }],
  }, { clock: true });
  await p.page.clock.runFor(540000);
  await p.called("pairing_start", 2);
  await p.settled();
  assert.equal(await p.text("#pair-qr"), "Kein Code verfügbar: " + HOSTILE);
  assert.equal(await payload(p), pairingInfo(1).pair_url);
  await assertNoMarkupFromOutside(p);
  await p.close();
});

test("the firewall banner follows the state", async (t) => {
  const cases = [
    ["blocked", { value: "blocked" }, true],
    ["allowed", { value: "allowed" }, false],
    ["not_needed", { value: "not_needed" }, false],
    ["unknown", { value: "unknown" }, false],
    ["firewall_status fails", { error: "COM broke" }, false],
  ];
  for (const [name, answer, shown] of cases) {
    await t.test(name, async () => {
      const p = await openPair("en", { firewall_status: answer });
      assert.equal(await p.visible("#pair-firewall"), shown);
      assert.equal(await p.page.locator("body > p.error").count(), 0);
      await p.close();
    });
  }
  await t.test("events show and hide it", async () => {
    const p = await openPair("en");
    for (const [state, shown] of [["blocked", true], ["unknown", false], ["blocked", true], ["not_needed", false], ["blocked", true], ["allowed", false]]) {
      await p.emit("firewall", state);
      assert.equal(await p.visible("#pair-firewall"), shown, state);
    }
    await p.close();
  });
  await t.test("a change while firewall_status runs is not lost", async () => {
    const p = await h.openPage({ label: "pair", answers: shell("pair", "en", { firewall_status: { defer: true } }) });
    await p.called("firewall_status");
    const calls = await p.calls();
    assert.ok(calls.findIndex((c) => c.listen === "firewall") < calls.findIndex((c) => c.cmd === "firewall_status"));
    await p.emit("firewall", "blocked");
    assert.equal(await p.visible("#pair-firewall"), true);
    await p.settle("firewall_status", { value: "blocked" });
    await p.settled();
    assert.equal(await p.visible("#pair-firewall"), true);
    await p.close();
  });
});

test("the banner's Allow button: working, allowed, still blocked, cancelled, failed", async (t) => {
  const cases = [
    { name: "allowed", outcome: { value: "allowed" }, banner: false, error: null },
    { name: "not_needed", outcome: { value: "not_needed" }, banner: false, error: null },
    { name: "still blocked", outcome: { value: "blocked" }, banner: true, error: "Still blocked – please try again." },
    { name: "cancelled", outcome: { error: "The system did not grant permission – the firewall rule was not added." }, banner: true,
      error: "The system did not grant permission – the firewall rule was not added." },
    { name: "failed", outcome: { error: "The firewall rule could not be added: helper exit code 3 (see the log)" }, banner: true,
      error: "The firewall rule could not be added: helper exit code 3 (see the log)" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openPair("en", { firewall_status: { value: "blocked" }, firewall_allow: { defer: true } });
      await p.page.click("#pair-firewall-allow");
      await p.called("firewall_allow");
      assert.equal(await p.page.isDisabled("#pair-firewall-allow"), true);
      assert.equal(await p.text("#pair-firewall-allow"), "Waiting for the system …");
      if (c.name === "allowed") await h.screenshot(p.page, "pair-firewall-working-en");
      await p.page.click("#pair-firewall-allow", { force: true });
      assert.equal((await p.commands("firewall_allow")).length, 1);
      await p.settle("firewall_allow", c.outcome);
      await p.settled();
      assert.equal(await p.page.isDisabled("#pair-firewall-allow"), false);
      assert.equal(await p.text("#pair-firewall-allow"), "Allow");
      assert.equal(await p.visible("#pair-firewall"), c.banner);
      if (c.error === null) {
        assert.equal(await p.visible("#pair-firewall-error"), false);
      } else {
        assert.equal(await p.text("#pair-firewall-error"), c.error);
        assert.equal(await p.visible("#pair-firewall-error"), true);
        if (c.name === "cancelled") await h.screenshot(p.page, "pair-firewall-cancelled-en");
        // The line stays through events until the next click hides it.
        await p.emit("firewall", "allowed");
        await p.emit("firewall", "blocked");
        assert.equal(await p.visible("#pair-firewall-error"), true);
        await p.page.click("#pair-firewall-allow");
        assert.equal(await p.visible("#pair-firewall-error"), false);
        assert.equal(await p.text("#pair-firewall-error"), c.error);
      }
      await p.close();
    });
  }
  await t.test("blocked banner in German", async () => {
    const p = await openPair("de", { firewall_status: { value: "blocked" }, firewall_allow: { value: "blocked" } });
    await p.page.click("#pair-firewall-allow");
    await p.page.waitForSelector("#pair-firewall-error:not([hidden])");
    assert.equal(await p.text("#pair-firewall-error"), "Weiterhin blockiert – bitte noch einmal versuchen.");
    assert.equal(await p.text("#pair-firewall-allow"), "Erlauben");
    await h.screenshot(p.page, "pair-firewall-blocked-de");
    await p.close();
  });
});

test("Close stops the renewal, withdraws the token and closes the window", async (t) => {
  for (const [name, stop] of [["pairing_stop answers", { value: null }], ["pairing_stop fails", { error: "not running" }]]) {
    await t.test(name, async () => {
      const p = await openPair("en", { pairing_stop: stop }, { clock: true });
      await p.page.click("#pair-close");
      await p.called("pairing_stop");
      assert.deepEqual(await p.windowCalls(), [{ op: "close" }]);
      await p.page.clock.runFor(3 * 540000);
      await p.settled();
      assert.equal((await p.commands("pairing_start")).length, 1);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});

test("a failing set-up step shows the start-up error; the renewal keeps running", async (t) => {
  const cases = [
    { name: "get_status", setup: { answers: shell("pair", "en", { get_status: { error: "Status kaputt" } }) }, line: "Error: Status kaputt" },
    { name: "status subscription", setup: { answers: shell("pair"), listenFails: { status: "event.listen not allowed" } }, line: "Error: event.listen not allowed" },
    { name: "server-event subscription", setup: { answers: shell("pair"), listenFails: { "server-event": "denied" } }, line: "Error: denied" },
    { name: "firewall subscription", setup: { answers: shell("pair"), listenFails: { firewall: "denied" } }, line: "Error: denied" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await h.openPage({ label: "pair", ...c.setup }, { clock: true });
      await p.page.waitForSelector("body > p.error");
      assert.equal(await p.text("body > p.error"), c.line);
      assert.equal(await p.visible("#view-pair"), true);
      assert.equal(await qrCode(p), "code 1");
      await p.page.click("#pair-close");
      await p.settled();
      assert.deepEqual(await p.windowCalls(), []);
      await p.page.clock.runFor(540000);
      await p.called("pairing_start", 2);
      if (c.name === "get_status") await h.screenshot(p.page, "pair-setup-error-en");
      await p.close();
    });
  }
});

test("names and texts from outside are shown as text", async () => {
  const info = { ...pairingInfo(1, HOSTILE), pair_url: "https://x.invalid/pair#</textarea><b>bold</b>" };
  const p = await openPair("en", {
    pairing_start: { value: info },
    get_status: { value: { state: "receiving", device: "x", file: HOSTILE, percent: 5 } },
  });
  assert.equal(await p.text("#pair-server-name"), HOSTILE);
  assert.equal(await payload(p), info.pair_url);
  assert.equal(await p.text("#pair-status"), `Receiving ${HOSTILE} … 5 %`);
  await p.emit("server-event", { event: "device_paired", fingerprint: "f", display_name: HOSTILE, folder_name: "f" });
  await p.called("pairing_start", 2);
  await p.settled();
  assert.match(await p.text("#pair-paired"), /^✓ “<img src=x onerror="window.__pwned=1">\$&<\/textarea>” is now connected/);
  assert.equal(await p.text("#pair-title"), "Backup in progress");
  await p.emit("status", { state: "warning", text: HOSTILE });
  assert.equal(await p.text("#pair-status"), HOSTILE);
  assert.equal(await p.text("#pair-title"), `“${HOSTILE}” is connected`);
  await p.emit("status", { state: "error", message: "$' $& {percent}" });
  assert.equal(await p.text("#pair-status"), "Error: $' $& {percent}");
  assert.equal(await p.page.locator("b").count(), 0);
  await assertNoMarkupFromOutside(p);
  await h.screenshot(p.page, "pair-hostile-en");
  await p.close();
});
