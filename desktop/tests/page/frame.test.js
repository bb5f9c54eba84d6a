// The page frame: document structure, start-up and choice of view, texts and
// their lookup, the start-up error, fonts, the security policy, and a
// screenshot of every view in both languages.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");
const { shell, LAST_SUBSCRIPTION } = require("./fixtures");

before(h.launch);
after(h.close);

const STRINGS = h.loadStrings();
const VIEWS = ["wizard", "pair", "settings"];

async function openView(view, lang = "en", overrides = {}, extra = {}) {
  const p = await h.openPage({ label: view, answers: shell(view, lang, overrides), ...extra });
  await p.subscribed(LAST_SUBSCRIPTION[view]);
  await p.page.evaluate(() => 0);
  return p;
}

async function visibleViews(page) {
  return page.$$eval("main.view", (views) => views.filter((v) => !v.hidden).map((v) => v.id));
}

test("document head and body hold exactly the frame's elements", async () => {
  const p = await openView("pair");
  const shape = await p.page.evaluate(() => ({
    doctype: document.doctype && document.doctype.name,
    lang: document.documentElement.getAttribute("lang"),
    head: [...document.head.children].map((el) => [
      el.tagName, el.getAttribute("charset"), el.getAttribute("name"),
      el.getAttribute("content"), el.getAttribute("rel"), el.getAttribute("href"), el.textContent,
    ]),
    body: [...document.body.children].map((el) => [el.tagName, el.id, el.className,
      el.getAttribute("src"), el.hasAttribute("defer"), el.hasAttribute("async"), el.getAttribute("type")]),
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
    styleAttributes: document.querySelectorAll("[style]").length,
    handlerAttributes: [...document.querySelectorAll("*")].flatMap((el) =>
      [...el.attributes].filter((a) => a.name.startsWith("on")).map((a) => a.name)),
    buttonsWithoutType: [...document.querySelectorAll("button")].filter((b) => b.getAttribute("type") !== "button").length,
  }));
  assert.equal(shape.doctype, "html");
  assert.equal(shape.lang, "en");
  assert.deepEqual(shape.head, [
    ["META", "utf-8", null, null, null, null, ""],
    ["META", null, "viewport", "width=device-width, initial-scale=1", null, null, ""],
    ["TITLE", null, null, null, null, null, "Lumidock"],
    ["LINK", null, null, null, "stylesheet", "style.css", ""],
  ]);
  assert.deepEqual(shape.body, [
    ["MAIN", "view-wizard", "view", null, false, false, null],
    ["MAIN", "view-pair", "view", null, false, false, null],
    ["MAIN", "view-settings", "view", null, false, false, null],
    ["SCRIPT", "", "", "i18n.js", false, false, null],
    ["SCRIPT", "", "", "main.js", false, false, null],
  ]);
  assert.equal(shape.inlineScripts, 0);
  assert.equal(shape.styleAttributes, 0);
  assert.deepEqual(shape.handlerAttributes, []);
  assert.equal(shape.buttonsWithoutType, 0);
  await p.close();
});

test("all three views are hidden in the document as served", async () => {
  const p = await openView("pair");
  const hidden = await p.page.evaluate(async () => {
    const html = await (await fetch("index.html").catch(() => null))?.text();
    return html === undefined ? null : html;
  });
  // connect-src does not admit the page's own origin, so even this fetch fails.
  assert.equal(hidden, null);
  const served = fs.readFileSync(path.join(h.SRC, "index.html"), "utf8");
  const parsed = await p.page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, "text/html");
    return [...doc.querySelectorAll("main.view")].map((v) => [v.id, v.hidden]);
  }, served);
  assert.deepEqual(parsed, [["view-wizard", true], ["view-pair", true], ["view-settings", true]]);
  await p.close();
});

test("the markup's own texts are the English table's, and every key is used", async () => {
  const p = await openView("pair");
  const served = fs.readFileSync(path.join(h.SRC, "index.html"), "utf8");
  const initial = await p.page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, "text/html");
    const pick = (attr, read) => [...doc.querySelectorAll(`[${attr}]`)].map((el) => [el.getAttribute(attr), read(el)]);
    return {
      text: pick("data-i18n", (el) => el.textContent),
      html: pick("data-i18n-html", (el) => el.innerHTML),
      title: pick("data-i18n-title", (el) => el.getAttribute("title")),
      label: pick("data-i18n-label", (el) => el.getAttribute("aria-label")),
    };
  }, served);
  for (const kind of ["text", "html", "title", "label"]) {
    for (const [key, value] of initial[kind]) {
      assert.equal(value, STRINGS.en[key], `${kind} of ${key}`);
    }
  }
  assert.deepEqual(Object.keys(STRINGS), ["en", "de"]);
  assert.deepEqual(Object.keys(STRINGS.de), Object.keys(STRINGS.en));
  assert.equal(Object.keys(STRINGS.en).length, 72);
  const main = fs.readFileSync(path.join(h.SRC, "main.js"), "utf8");
  const unused = Object.keys(STRINGS.en).filter((key) =>
    !served.includes(`"${key}"`) && !main.includes(`"${key}"`));
  assert.deepEqual(unused, []);
  // Placeholders agree between the languages.
  const holes = (text) => (text.match(/\{[a-z]+\}/g) || []).sort();
  for (const key of Object.keys(STRINGS.en)) {
    assert.deepEqual(holes(STRINGS.de[key]), holes(STRINGS.en[key]), key);
  }
  await p.close();
});

test("the view follows the window label alone", async (t) => {
  const cases = [
    { name: "wizard", setup: { label: "wizard" }, view: "view-wizard" },
    { name: "settings", setup: { label: "settings" }, view: "view-settings" },
    { name: "pair", setup: { label: "pair" }, view: "view-pair" },
    { name: "unknown label", setup: { label: "main" }, view: "view-pair" },
    { name: "empty label", setup: { label: "" }, view: "view-pair" },
    { name: "label case matters", setup: { label: "Settings" }, view: "view-pair" },
    { name: "unreadable label, fragment settings", setup: { labelThrows: true }, hash: "#settings", view: "view-settings" },
    { name: "unreadable label, fragment wizard", setup: { labelThrows: true }, hash: "#wizard", view: "view-wizard" },
    { name: "unreadable label, bare #", setup: { labelThrows: true }, hash: "#", view: "view-pair" },
    { name: "unreadable label, no fragment", setup: { labelThrows: true }, hash: "", view: "view-pair" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const viewName = c.view.slice("view-".length);
      const answers = shell(viewName);
      const p = await h.openPage({ ...c.setup, answers }, { hash: c.hash || "" });
      await p.subscribed(LAST_SUBSCRIPTION[viewName]);
      assert.deepEqual(await visibleViews(p.page), [c.view]);
      // get_locale is the first command of every start-up.
      assert.deepEqual((await p.calls())[0], { cmd: "get_locale" });
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});

test("texts in German replace every static text, markup, tooltip and label", async () => {
  const p = await openView("settings", "de");
  const applied = await p.page.evaluate(() => {
    const pick = (attr, read) => [...document.querySelectorAll(`[${attr}]`)].map((el) => [el.getAttribute(attr), read(el)]);
    return {
      lang: document.documentElement.lang,
      title: document.title,
      text: pick("data-i18n", (el) => el.textContent),
      html: pick("data-i18n-html", (el) => el.innerHTML),
      tooltip: pick("data-i18n-title", (el) => el.title),
      label: pick("data-i18n-label", (el) => el.getAttribute("aria-label")),
      codes: [...document.querySelectorAll("[data-i18n-html] code")].map((c) => c.textContent),
    };
  });
  assert.equal(applied.lang, "de");
  assert.equal(applied.title, "Lumidock");
  for (const kind of ["text", "html", "tooltip", "label"]) {
    for (const [key, value] of applied[kind]) {
      // The device list's static item has been rebuilt by the view in the same language.
      assert.equal(value, STRINGS.de[key], `${kind} of ${key}`);
    }
  }
  assert.equal(await p.text("#settings-open-logs"), "Log-Ordner");
  assert.equal(await p.page.getAttribute("#settings-open-logs", "title"), "Protokolle für die Fehlersuche");
  assert.deepEqual(await p.page.$$eval(".qr", (els) => els.map((el) => el.getAttribute("aria-label"))),
    ["QR-Code zum Verbinden", "QR-Code zum Verbinden"]);
  assert.deepEqual(applied.codes,
    ["2026/2026-02-26", "2026/2026-02", "2026/2026-02/", "2026/2026-02-26/"]);
  await p.close();
});

test("a language other than en and de, or a failed get_locale, gives English", async (t) => {
  for (const [name, locale] of [["fr", { value: "fr" }], ["rejected", { error: "no locale" }], ["null", { value: null }]]) {
    await t.test(name, async () => {
      const p = await openView("pair", "en", { get_locale: locale });
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), "en");
      assert.equal(await p.page.evaluate(() => LANG), "en");
      assert.equal(await p.text("#pair-close"), "Close");
      assert.equal(await p.text("#pair-status"), "Ready");
      await p.close();
    });
  }
});

test("t fills placeholders in one pass and is not fooled by replacement patterns", async () => {
  const p = await openView("pair");
  const r = await p.page.evaluate(() => {
    STRINGS.en["test.twice"] = "{a} and {a}";
    STRINGS.en["test.only_en"] = "only English";
    const out = {
      missing: t("no.such.key"),
      prototypeKey: t("constructor"),
      bare: t("error"),
      result: t("layout.result", { moved: 1200, unchanged: 0, missing: 3, errors: 0 }),
      twice: t("test.twice", { a: "x" }),
      dollar: t("paired", { name: "$& $' $` $1 $$" }),
      nested: t("status.receiving_file", { file: "{percent}.jpg", percent: 7 }),
      unknownVar: t("status.error", { other: "x" }),
    };
    applyLanguage("de");
    out.fallback = t("test.only_en");
    out.german = t("status.receiving", { device: "Pixel", percent: 42 });
    applyLanguage("xx");
    out.back = [LANG, document.documentElement.lang];
    return out;
  });
  assert.equal(r.missing, "no.such.key");
  assert.equal(r.prototypeKey, "constructor");
  assert.equal(r.bare, "Error: {message}");
  assert.equal(r.result, "Done: 1200 moved, 0 already in place, 3 no longer at the old location");
  assert.equal(r.twice, "x and x");
  assert.equal(r.dollar, "✓ “$& $' $` $1 $$” is now connected. The first backup starts on the phone – it is faster while charging.");
  assert.equal(r.nested, "Receiving {percent}.jpg … 7 %");
  assert.equal(r.unknownVar, "Error: {message}");
  assert.equal(r.fallback, "only English");
  assert.equal(r.german, "Empfange von Pixel … 42 %");
  assert.deepEqual(r.back, ["en", "en"]);
  await p.close();
});

test("every placeholder of every text is filled, in both languages", async () => {
  const p = await openView("pair");
  const left = await p.page.evaluate(() => {
    const out = [];
    for (const lang of ["en", "de"]) {
      applyLanguage(lang);
      for (const key of Object.keys(STRINGS.en)) {
        const names = (STRINGS.en[key].match(/\{([a-z]+)\}/g) || []).map((m) => m.slice(1, -1));
        if (names.length === 0) continue;
        const vars = Object.fromEntries(names.map((n) => [n, "<" + n + ">"]));
        const text = t(key, vars);
        if (/\{[a-z]+\}/.test(text) || names.some((n) => !text.includes("<" + n + ">"))) out.push([lang, key, text]);
      }
    }
    return out;
  });
  assert.deepEqual(left, []);
  await p.close();
});

test("formatDate follows the page language and returns unreadable text unchanged", async () => {
  const p = await openView("pair");
  const r = await p.page.evaluate(() => {
    const en = formatDate("2026-02-26T14:05:00Z");
    applyLanguage("de");
    const de = formatDate("2026-02-26T14:05:00Z");
    return { en, de, bad: formatDate("not a date") };
  });
  // The contexts run in Europe/Berlin.
  assert.equal(r.en, "Feb 26, 2026, 3:05 PM");
  assert.equal(r.de, "26.02.2026, 15:05");
  assert.equal(r.bad, "not a date");
  await p.close();
});

test("statusText gives the line for every state", async () => {
  const p = await openView("pair");
  const cases = [
    [null, "Starting …"],
    [{ state: "starting" }, "Starting …"],
    [{ state: "sleeping" }, "Starting …"],
    [{}, "Starting …"],
    [{ state: "ready" }, "Ready"],
    [{ state: "unpaired" }, "No phone connected yet"],
    [{ state: "receiving", device: "Pixel", file: "IMG_1.jpg", percent: 40 }, "Receiving IMG_1.jpg … 40 %"],
    [{ state: "receiving", device: "Pixel", file: "", percent: 40 }, "Receiving from Pixel … 40 %"],
    [{ state: "receiving", device: "Pixel", file: null, percent: 0 }, "Receiving from Pixel … 0 %"],
    [{ state: "receiving", device: "Pixel", percent: 100 }, "Receiving from Pixel … 100 %"],
    [{ state: "warning", text: "Speicher am Ziel wird knapp: nur noch 3 GB frei" }, "Speicher am Ziel wird knapp: nur noch 3 GB frei"],
    [{ state: "error", message: "port in use" }, "Error: port in use"],
  ];
  const got = await p.page.evaluate((list) => list.map(([status]) => statusText(status)), cases);
  assert.deepEqual(got, cases.map(([, text]) => text));
  await p.close();
});

test("show hides an element whose class gives it a display of its own", async () => {
  const p = await openView("pair");
  const r = await p.page.evaluate(() => {
    const view = $("view-pair");
    show(view, false);
    const hiddenDisplay = getComputedStyle(view).display;
    show(view, true);
    return { hiddenDisplay, shownDisplay: getComputedStyle(view).display, missing: $("no-such-id") };
  });
  assert.deepEqual(r, { hiddenDisplay: "none", shownDisplay: "flex", missing: null });
  await p.close();
});

test("start-up error: a failing step puts one error line above the views", async (t) => {
  const hostile = '<img src=x onerror="window.__pwned=1">$&</textarea>';
  const cases = [
    { name: "rejected command, English", view: "pair", lang: "en", overrides: { get_status: { error: "Der Server läuft noch nicht" } },
      line: "Error: Der Server läuft noch nicht" },
    { name: "rejected command, German", view: "settings", lang: "de", overrides: { get_config: { error: "Konfiguration kaputt" } },
      line: "Fehler: Konfiguration kaputt" },
    { name: "hostile error text", view: "pair", lang: "en", overrides: { get_status: { error: hostile } },
      line: "Error: " + hostile },
    { name: "script error shows its message", view: "wizard", lang: "en", overrides: { wizard_defaults: { value: null } },
      line: /^Error: Cannot read properties of null/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await h.openPage({ label: c.view, answers: shell(c.view, c.lang, c.overrides) });
      await p.page.waitForSelector("body > p.error");
      const r = await p.page.evaluate(() => ({
        first: document.body.firstElementChild.outerHTML,
        text: document.body.firstElementChild.textContent,
        lines: document.querySelectorAll("body > p.error").length,
        images: document.querySelectorAll("img").length,
        pwned: window.__pwned === 1,
      }));
      if (c.line instanceof RegExp) assert.match(r.text, c.line);
      else assert.equal(r.text, c.line);
      assert.match(r.first, /^<p class="error">/);
      assert.equal(r.lines, 1);
      assert.equal(r.images, 0);
      assert.equal(r.pwned, false);
      // The view that its run function had shown stays visible below.
      assert.deepEqual(await visibleViews(p.page), ["view-" + c.view]);
      await p.close();
    });
  }
});

test("without the script interface the page stays empty", async () => {
  const p = await h.openPage({ noInterface: true });
  await h.eventually(() => p.errors.length > 0, "the script error");
  const r = await p.page.evaluate(() => ({
    visible: [...document.querySelectorAll("main.view")].filter((v) => !v.hidden).length,
    first: document.body.firstElementChild.tagName,
    errorLines: document.querySelectorAll("body > p.error").length,
  }));
  assert.deepEqual(r, { visible: 0, first: "MAIN", errorLines: 0 });
  assert.match(String(p.errors[0]), /__LUMIDOCK__|undefined/);
  await p.close();
});

test("the fonts come from the page's own files and draw the headings and text", async () => {
  const p = await openView("settings");
  const faces = await p.page.evaluate(async () => {
    await Promise.all(["500", "700"].map((w) => document.fonts.load(`${w} 16px "Schibsted Grotesk"`)));
    await Promise.all(["400", "600"].map((w) => document.fonts.load(`${w} 16px "Source Sans 3"`)));
    await document.fonts.ready;
    return [...document.fonts].map((f) => [f.family.replaceAll('"', ""), f.weight, f.status]);
  });
  assert.deepEqual(faces.sort(), [
    ["Schibsted Grotesk", "400 600", "loaded"],
    ["Schibsted Grotesk", "700 900", "loaded"],
    ["Source Sans 3", "200 500", "loaded"],
    ["Source Sans 3", "600 600", "loaded"],
  ]);
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const fontOf = async (selector) => {
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    // A variable font reports the name of its default instance ("Source Sans 3 ExtraLight").
    return fonts.map((f) => f.familyName.replace(/ ExtraLight$/, ""));
  };
  assert.deepEqual(await fontOf("#view-settings h1"), ["Schibsted Grotesk"]);
  assert.deepEqual(await fontOf("#view-settings h2"), ["Schibsted Grotesk"]);
  assert.deepEqual(await fontOf("#settings-save"), ["Source Sans 3"]);
  assert.deepEqual(await fontOf("#device-list strong"), ["Source Sans 3"]);
  assert.deepEqual(await fontOf("#view-settings .hint"), ["Source Sans 3"]);
  // The weight axis is driven: heavier weights set the same text wider, up to
  // 600 in the text family, which is also what bold text gets.
  const widths = await p.page.evaluate(() => {
    const measure = (family, weight) => {
      const span = document.createElement("span");
      span.style.cssText = `font: ${weight} 20px "${family}"; position: absolute; white-space: nowrap`;
      span.textContent = "Connected devices Verbundene Geräte";
      document.body.append(span);
      const width = span.getBoundingClientRect().width;
      span.remove();
      return width;
    };
    return {
      text400: measure("Source Sans 3", 400), text600: measure("Source Sans 3", 600),
      text700: measure("Source Sans 3", 700),
      display500: measure("Schibsted Grotesk", 500), display700: measure("Schibsted Grotesk", 700),
    };
  });
  assert.ok(widths.text600 > widths.text400 * 1.02, JSON.stringify(widths));
  assert.ok(Math.abs(widths.text700 - widths.text600) < 0.01, JSON.stringify(widths));
  assert.ok(widths.display700 > widths.display500 * 1.02, JSON.stringify(widths));
  assert.deepEqual(p.outside, []);
  await p.close();
});

test("the page keeps its light look when the system is dark", async () => {
  const p = await openView("settings");
  await p.page.emulateMedia({ colorScheme: "dark" });
  const look = await p.page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.body).color,
    input: getComputedStyle(document.getElementById("settings-target")).backgroundColor,
  }));
  assert.deepEqual(look, { background: "rgb(244, 246, 250)", text: "rgb(26, 30, 40)", input: "rgb(255, 255, 255)" });
  await p.close();
});

test("the style sheet's measures: column gaps, QR box, step markers, mark, devices", async () => {
  const p = await openView("pair");
  const pair = await p.page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const card = document.querySelector("#view-pair > .card");
    // The row's own box reaches under the content while it sticks to the
    // window's bottom; what is drawn is its button.
    const actions = document.querySelector("#view-pair > .actions > button");
    const hint = document.querySelector("#view-pair > .hint");
    const qr = document.getElementById("pair-qr");
    const svg = qr.querySelector("svg");
    return {
      actionsBelowCard: rect(actions).top - rect(card).bottom,
      hintBelowActions: rect(hint).top - rect(actions).bottom,
      qr: [rect(qr).width, rect(qr).height],
      svg: [rect(svg).width, rect(svg).height],
      mark: [rect(document.querySelector("#view-pair .brand-mark")).width,
        rect(document.querySelector("#view-pair .brand-mark")).height],
      view: rect(document.getElementById("view-pair")).width,
    };
  });
  assert.deepEqual(pair, {
    actionsBelowCard: 32, hintBelowActions: 28, qr: [300, 300], svg: [298, 298], mark: [46, 46], view: 520,
  });
  await p.close();

  const w = await openView("wizard");
  const wizard = await w.page.evaluate(() => {
    const marker = getComputedStyle(document.querySelector("#wizard-step-1 .steps li"), "::before");
    const next = document.getElementById("wizard-next");
    next.disabled = true;
    return {
      // Borders are snapped to whole device pixels by the engine, so only the content box.
      marker: [marker.width, marker.height, marker.borderTopStyle, marker.boxSizing],
      disabledOpacity: getComputedStyle(next).opacity,
      advancedHidden: getComputedStyle(document.getElementById("wizard-error")).display,
    };
  });
  assert.deepEqual(wizard, {
    marker: ["20px", "20px", "solid", "content-box"], disabledOpacity: "0.6", advancedHidden: "none",
  });
  await w.close();

  const st = await openView("settings");
  const borders = await st.page.$$eval("#device-list > li", (items) =>
    items.map((li) => getComputedStyle(li).borderTopStyle));
  assert.deepEqual(borders, ["none", "solid"]);
  await st.close();
});

test("the committed font files are the pinned packages' files", () => {
  const sums = fs.readFileSync(path.join(h.SRC, "fonts", "SHA256SUMS"), "utf8").trim().split("\n")
    .map((line) => line.split(/\s+\*?/));
  assert.equal(sums.length, 4);
  for (const [sum, name] of sums) {
    const actual = crypto.createHash("sha256").update(fs.readFileSync(path.join(h.SRC, "fonts", name))).digest("hex");
    assert.equal(actual, sum, name);
  }
});

test("no view breaks the security policy, and the policy is in force", async (t) => {
  for (const view of VIEWS) {
    await t.test(view, async () => {
      const p = await openView(view);
      assert.equal((await p.page.evaluate(() => 1)), 1);
      const header = await p.page.evaluate(async () => document.readyState);
      assert.equal(header, "complete");
      assert.deepEqual(await p.violations(), []);
      assert.deepEqual(p.outside, []);
      assert.deepEqual(p.errors, []);
      assert.deepEqual(p.consoleErrors, []);
      // An injected inline script and a remote image are refused, so the
      // absence of violations above means something.
      await p.page.evaluate(() => {
        const s = document.createElement("script");
        s.textContent = "window.__inline = 1";
        document.body.append(s);
        const img = document.createElement("img");
        img.src = "https://images.example.invalid/x.png";
        document.body.append(img);
      });
      await h.eventually(async () => (await p.violations()).length >= 2, "the refusals");
      const directives = (await p.violations()).map((v) => v.directive).sort();
      assert.deepEqual(directives, ["img-src", "script-src-elem"]);
      assert.equal(await p.page.evaluate(() => window.__inline), undefined);
      await p.close();
    });
  }
});

test("the policy header carries the script hashes of i18n.js and then main.js", () => {
  const policy = h.contentSecurityPolicy();
  assert.equal(h.POLICY.length, 113);
  const hash = (file) => "'sha256-" + crypto.createHash("sha256")
    .update(fs.readFileSync(path.join(h.SRC, file))).digest("base64") + "'";
  assert.equal(policy, h.POLICY + " " + hash("i18n.js") + " " + hash("main.js"));
  assert.equal(hash("main.js").length, 53);
});

test("the policy is the one the program builds into its application context", (t) => {
  const source = path.resolve(h.SRC, "../app/src/context/app_context.cpp");
  if (!fs.existsSync(source)) {
    t.skip("no application context in this tree");
    return;
  }
  const body = fs.readFileSync(source, "utf8").match(/content_security_policy\(\)\s*\{([\s\S]*?)\n\}/);
  assert.ok(body, "content_security_policy() in app_context.cpp");
  const literals = [...body[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
  assert.equal(literals, h.POLICY);
});

test("screenshots of every view in both languages", async () => {
  for (const lang of ["en", "de"]) {
    for (const view of VIEWS) {
      const p = await openView(view, lang);
      await h.screenshot(p.page, `frame-${view}-${lang}`);
      assert.deepEqual(await p.violations(), []);
      await p.close();
    }
  }
});
