// How the views sit in their windows, which cannot be resized: the main
// buttons in sight in every state, a banner that stays put while the status
// changes, long names that wrap, and names from phones and the file system
// that cannot reorder the text around them.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");
const { shell, pairingInfo, DEVICES } = require("./fixtures");

before(h.launch);
after(h.close);

const LONG_DEVICE = "Pixel-" + "x".repeat(114);
const LONG_SERVER = "N".repeat(48);
const FINISHED = Date.UTC(2026, 1, 26, 14, 5);

// Where an element lies in the window as it stands, without any scrolling:
// inside the window and not covered by anything else at its middle.
const sight = (p, selector) => p.page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return {
    inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
    uncovered: hit !== null && (hit === el || el.contains(hit)),
    rect: [Math.round(r.top), Math.round(r.bottom)],
  };
});

async function assertInSight(p, selectors, what) {
  for (const selector of selectors) {
    const s = await sight(p, selector);
    assert.ok(s.inside && s.uncovered, `${what}: ${selector} out of sight ${JSON.stringify(s)}`);
  }
}

// The QR code wholly in the window and clear of the button row below it.
async function assertCodeInSight(p, qr, row, what) {
  const r = await p.page.evaluate(([q, a]) => {
    const code = document.querySelector(q).getBoundingClientRect();
    const buttons = document.querySelector(a).getBoundingClientRect();
    return { top: code.top, bottom: code.bottom, rowTop: buttons.top };
  }, [qr, row]);
  assert.ok(r.top >= 0 && r.bottom <= r.rowTop, `${what}: the code is not wholly in sight ${JSON.stringify(r)}`);
}

const noSideways = (p) => p.page.evaluate(() =>
  document.documentElement.scrollWidth <= document.documentElement.clientWidth);

const paired = (name) => ({ event: "device_paired", fingerprint: "f", display_name: name, folder_name: name });

test("every view's main buttons are in sight at the window's size, in every state and both languages", async (t) => {
  for (const lang of ["en", "de"]) {
    await t.test(`wizard ${lang}`, async () => {
      const p = await h.openPage({ label: "wizard", answers: shell("wizard", lang, {
        firewall_status: { value: "blocked" },
        wizard_save: [{ error: "Zielordner nicht anlegbar: " + "/home/anna/Bilder/".repeat(8) }, { value: null }],
        firewall_allow: { value: "blocked" },
      }) });
      await p.subscribed("server-event");
      await p.page.click("#view-wizard details summary");
      await p.page.click("#wizard-next");
      await p.page.waitForSelector("#wizard-error:not([hidden])");
      await assertInSight(p, ["#wizard-next"], "folder step, advanced open, error shown");
      await p.page.click("#wizard-next");
      await p.page.waitForSelector("#wizard-step-firewall:not([hidden])");
      await p.page.click("#wizard-firewall-allow");
      await p.page.waitForSelector("#wizard-firewall-error:not([hidden])");
      await assertInSight(p, ["#wizard-firewall-allow", "#wizard-firewall-skip"], "firewall step, still blocked");
      await p.page.click("#wizard-firewall-skip");
      await p.called("pairing_start");
      await p.settled();
      await assertInSight(p, ["#wizard-later"], "connect step");
      await assertCodeInSight(p, "#wizard-qr", "#wizard-step-2 .actions", "connect step");
      await h.screenshot(p.page, `fit-wizard-connect-${lang}`);
      await h.windowShot(p.page, `fit-wizard-connect-window-${lang}`);
      await p.emit("server-event", paired(LONG_DEVICE));
      await p.called("pairing_start", 2);
      await p.page.waitForSelector("#wizard-done:not([hidden])");
      await assertInSight(p, ["#wizard-done", "#wizard-paired"], "connect step after a pairing");
      assert.ok(await noSideways(p));
      await h.windowShot(p.page, `fit-wizard-paired-window-${lang}`);
      await p.close();
    });

    await t.test(`pairing ${lang}`, async () => {
      const p = await h.openPage({ label: "pair", answers: shell("pair", lang, { firewall_status: { value: "blocked" } }) });
      await p.called("firewall_status");
      await p.page.waitForSelector("#pair-firewall:not([hidden])");
      await assertInSight(p, ["#pair-close", "#pair-firewall-allow"], "firewall banner shown");
      await assertCodeInSight(p, "#pair-qr", "#view-pair > .actions", "firewall banner shown");
      await p.emit("server-event", paired(LONG_DEVICE));
      await p.called("pairing_start", 2);
      await p.settled();
      await assertInSight(p, ["#pair-close", "#pair-paired"], "after a pairing, banner shown");
      assert.ok(await noSideways(p));
      await h.windowShot(p.page, `fit-pair-paired-window-${lang}`);
      await p.close();
    });

    await t.test(`settings ${lang}`, async () => {
      const p = await h.openPage({ label: "settings", answers: shell("settings", lang, {
        firewall_status: { value: "blocked" },
        get_last_run: { value: { device: "Pixel 8", count: 12, path: "/x", finished_at_ms: FINISHED } },
      }) });
      await p.called("firewall_status");
      await p.page.waitForSelector("#settings-firewall:not([hidden])");
      await assertInSight(p, ["#settings-close", "#settings-open-logs", "#settings-open-folder"], "settings");
      await h.windowShot(p.page, `fit-settings-window-${lang}`);
      // Scrolled to the end, the last card shows above the row.
      await p.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await assertInSight(p, ["#settings-close", "#settings-pair"], "settings at the end");
      await p.close();
    });
  }
});

// The heading's place and the lines of the percentage group.
const banner = (p, view) => p.page.evaluate((v) => {
  const lines = (el) => new Set([...el.getClientRects()].map((r) => Math.round(r.top))).size;
  const heading = document.querySelector(`#view-${v} h1`).getBoundingClientRect();
  const mark = document.querySelector(`#view-${v} .brand-mark`).getBoundingClientRect();
  const group = document.querySelector(`#${v}-status .nobreak`);
  return {
    heading: [heading.top, heading.left],
    besideMark: heading.left > mark.right && heading.top < mark.bottom,
    percentLines: group ? lines(group) : null,
  };
}, view);

test("the banner's heading stays put whatever the status and last-run lines say", async (t) => {
  const receiving = (file) => ({ state: "receiving", device: "Pixel 8", file, percent: 50 });
  const files = [
    "IMG_20260226_140501.jpg",
    "VID_" + "20260226_140501_".repeat(4) + "final.mp4",
    "Urlaub am Meer mit der ganzen Familie und den Hunden im Sommer 2025 Teil 3 von 12.jpg",
  ];
  for (const lang of ["en", "de"]) {
    await t.test(`pairing ${lang}`, async () => {
      const p = await h.openPage({ label: "pair", answers: shell("pair", lang) });
      await p.called("firewall_status");
      await p.settled();
      const before = await banner(p, "pair");
      for (const file of files) {
        await p.emit("status", receiving(file));
        const now = await banner(p, "pair");
        assert.deepEqual(now.heading, before.heading, file);
        assert.ok(now.besideMark, file);
        assert.equal(now.percentLines, 1, file);
      }
      await h.screenshot(p.page, `fit-pair-banner-long-status-${lang}`);
      await p.close();
    });
    await t.test(`settings ${lang}`, async () => {
      const p = await h.openPage({ label: "settings", answers: shell("settings", lang) });
      await p.called("firewall_status");
      await p.settled();
      const before = await banner(p, "settings");
      assert.ok(before.besideMark);
      await p.emit("run-finished", { device: "Annas iPhone 15 Pro Max", count: 1234, path: "/x", finished_at_ms: FINISHED });
      await p.page.waitForSelector("#settings-last-run:not([hidden])");
      for (const file of files) {
        await p.emit("status", receiving(file));
        const now = await banner(p, "settings");
        assert.deepEqual(now.heading, before.heading, file);
        assert.ok(now.besideMark, file);
      }
      assert.equal((await banner(p, "settings")).percentLines, 1);
      await h.screenshot(p.page, `fit-settings-banner-long-status-${lang}`);
      await p.close();
    });
  }
});

// Whether each element lies within the right edge of its box.
const within = (p, pairs) => p.page.evaluate((list) => list.map(([inner, outer]) => {
  const a = document.querySelector(inner).getBoundingClientRect();
  const b = document.querySelector(outer).getBoundingClientRect();
  return [inner, a.left >= b.left && a.right <= b.right];
}), pairs);

test("long names without spaces wrap inside their boxes", async (t) => {
  await t.test("pairing: a 48-character server name and a 120-character device name", async () => {
    const p = await h.openPage({ label: "pair", answers: shell("pair", "en", {
      pairing_start: { value: pairingInfo(1, LONG_SERVER) },
    }) });
    await p.called("firewall_status");
    await p.settled();
    assert.equal(await p.text("#pair-server-name"), LONG_SERVER);
    await p.emit("server-event", paired(LONG_DEVICE));
    await p.settled();
    assert.equal(await p.text("#pair-title"), `“${LONG_DEVICE}” is connected`);
    assert.deepEqual(await within(p, [
      ["#pair-server-name", "#view-pair .brand"], ["#pair-title", "#view-pair .brand"],
      ["#pair-paired", "#view-pair .card"],
    ]), [["#pair-server-name", true], ["#pair-title", true], ["#pair-paired", true]]);
    assert.ok(await noSideways(p));
    await h.screenshot(p.page, "fit-pair-long-names-en");
    await p.close();
  });
  await t.test("settings: server name, folder and device list", async () => {
    const device = { ...DEVICES[0], display_name: LONG_DEVICE, folder_name: LONG_DEVICE };
    const p = await h.openPage({ label: "settings", answers: shell("settings", "de", {
      get_config: { value: { target_dir: "/media/" + "Fotos".repeat(30), server_name: LONG_SERVER, day_folders: false } },
      list_devices: { value: [device, DEVICES[1]] },
      get_last_run: { value: { device: LONG_DEVICE, count: 3, path: "/x", finished_at_ms: FINISHED } },
    }) });
    await p.called("firewall_status");
    await p.settled();
    assert.deepEqual(await within(p, [
      ["#settings-server-name", "#view-settings .brand"], ["#settings-last-run", "#view-settings .brand"],
      ["#settings-folder-path", "#view-settings .brand"], ["#settings-open-folder", "#view-settings .brand"],
      ["#device-list li:first-child strong", "#device-list"], ["#device-list li:first-child span", "#device-list"],
      ["#device-list li:first-child button", "#device-list"],
    ]).then((list) => list.filter(([, ok]) => !ok)), []);
    assert.ok(await noSideways(p));
    await h.screenshot(p.page, "fit-settings-long-names-de");
    await p.close();
  });
});

// For each value put into `selector`: the page's own text before it ends to
// its left and the text after it starts to its right, in the first line.
const isolated = (p, selector) => p.page.$eval(selector, (el) => {
  const box = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    return rects;
  };
  return [...el.querySelectorAll("bdi, [dir=auto]")].map((value) => {
    const own = box(value);
    const before = value.previousSibling ? box(value.previousSibling) : [];
    const after = value.nextSibling ? box(value.nextSibling) : [];
    const first = own[0];
    const last = own[own.length - 1];
    return {
      text: value.textContent,
      isolate: getComputedStyle(value).unicodeBidi,
      beforeLeft: before.length === 0 || before[before.length - 1].right <= first.left + 0.5,
      afterRight: after.length === 0 || after[0].left >= last.right - 0.5,
    };
  });
});

// Each visible character of `selector` lies right of the one before it on its
// line, or on a lower line: the order the words are read in is the order
// they are written in. Gives the pairs that break it.
const outOfReadingOrder = (p, selector) => p.page.$eval(selector, (el) => {
  const chars = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; i++) {
      if (/\s/.test(node.data[i])) continue;
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width > 0) chars.push({ c: node.data[i], left: r.left, middle: (r.top + r.bottom) / 2, height: r.height });
    }
  }
  const broken = [];
  for (let i = 1; i < chars.length; i++) {
    const [a, b] = [chars[i - 1], chars[i]];
    const sameLine = Math.abs(a.middle - b.middle) < Math.min(a.height, b.height) / 2;
    if (sameLine ? b.left < a.left - 0.5 : b.middle < a.middle) broken.push(a.c + b.c);
  }
  return broken;
});

// The spoofs: an override alone; an isolate's end that closes the value's
// isolate early, then an override for the rest of the line; twelve overrides
// inside an isolate that is never closed; embeddings and marks.
const DIRECTION_SPOOFS = [
  { file: "photo\u202Egpj.exe", device: "Anna\u202Eenohp" },
  { file: "IMG\u2069\u202E_0001.jpg", device: "Anna\u2069\u202E phone" },
  { file: "\u2067" + "\u202E".repeat(12) + "IMG_0002.jpg", device: "\u2068Anna" + "\u202E".repeat(12) },
  { file: "\u202B\u061CIMG_0003.jpg\u202C\u200F", device: "\u202D\u200EAnna\u2066\u202A" },
];
const plain = (text) => text.replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, "");

test("names from phones and the file system cannot reorder the text around them", async (t) => {
  for (const { file: FILE, device: DEVICE } of DIRECTION_SPOOFS) {
    const shown = { file: plain(FILE), device: plain(DEVICE) };
    await t.test(`pairing: status line, title and connected line: ${JSON.stringify(DEVICE)}`, async () => {
      const p = await h.openPage({ label: "pair", answers: shell("pair", "en") });
      await p.called("firewall_status");
      await p.settled();
      await p.emit("status", { state: "receiving", device: DEVICE, file: FILE, percent: 50 });
      assert.equal(await p.text("#pair-status"), `Receiving ${shown.file} … 50 %`);
      assert.deepEqual(await isolated(p, "#pair-status"), [
        { text: shown.file, isolate: "isolate", beforeLeft: true, afterRight: true },
        { text: "50", isolate: "isolate", beforeLeft: true, afterRight: true },
      ]);
      assert.deepEqual(await outOfReadingOrder(p, "#pair-status"), []);
      await p.emit("status", { state: "receiving", device: DEVICE, file: "", percent: 7 });
      assert.deepEqual((await isolated(p, "#pair-status")).map((v) => [v.text, v.beforeLeft, v.afterRight]),
        [[shown.device, true, true], ["7", true, true]]);
      assert.deepEqual(await outOfReadingOrder(p, "#pair-status"), []);
      await p.emit("status", { state: "ready" });
      await p.emit("server-event", paired(DEVICE));
      await p.settled();
      assert.equal(await p.text("#pair-title"), `“${shown.device}” is connected`);
      assert.equal(await p.text("#pair-paired"), `✓ “${shown.device}” is now connected. The first backup starts on the phone – it is faster while charging.`);
      for (const selector of ["#pair-title", "#pair-paired"]) {
        assert.deepEqual((await isolated(p, selector)).map((v) => [v.text, v.isolate, v.beforeLeft, v.afterRight]),
          [[shown.device, "isolate", true, true]], selector);
        assert.deepEqual(await outOfReadingOrder(p, selector), [], selector);
      }
      if (DEVICE === DIRECTION_SPOOFS[1].device) await h.screenshot(p.page, "fit-pair-direction-marks-en");
      await p.close();
    });
    await t.test(`settings: banner, last run and device list: ${JSON.stringify(DEVICE)}`, async () => {
      const device = { ...DEVICES[0], display_name: DEVICE, folder_name: DEVICE };
      const p = await h.openPage({ label: "settings", answers: shell("settings", "de", {
        get_config: { value: { target_dir: "/home/anna/\u202Esotof", server_name: "PC\u2069\u202Eorub", day_folders: false } },
        list_devices: { value: [device] },
        get_last_run: { value: { device: DEVICE, count: 2, path: "/x", finished_at_ms: FINISHED } },
      }) });
      await p.called("firewall_status");
      await p.settled();
      await p.emit("status", { state: "receiving", device: DEVICE, file: FILE, percent: 50 });
      for (const selector of ["#settings-last-run", "#device-list li span.muted", "#settings-status"]) {
        const values = await isolated(p, selector);
        assert.ok(values.length > 0 && values.every((v) => v.isolate === "isolate" && v.beforeLeft && v.afterRight),
          `${selector}: ${JSON.stringify(values)}`);
      }
      for (const selector of ["#settings-last-run", "#device-list li > div", "#settings-status", "#settings-server-name",
        "#settings-folder-path"]) {
        assert.deepEqual(await outOfReadingOrder(p, selector), [], selector);
      }
      const own = await p.page.$$eval("#settings-server-name, #settings-folder-path, #device-list strong",
        (els) => els.map((el) => getComputedStyle(el).unicodeBidi));
      assert.deepEqual(own, ["isolate", "isolate", "isolate"]);
      assert.equal(await p.text("#device-list li strong"), shown.device);
      assert.equal(await p.text("#settings-server-name"), "PCorub");
      assert.equal(await p.text("#settings-folder-path"), "/home/anna/sotof");
      await p.close();
    });
  }
});
