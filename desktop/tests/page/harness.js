// Runs the real page files in Debian's Chromium with a scripted stand-in for
// the shell: the framework's script interface is injected before the page's
// scripts, answers commands from a per-test table, records every call and can
// fire events. The page is served the way the framework serves it, with the
// same Content-Security-Policy header.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const SRC = path.resolve(__dirname, "../../src");
const ORIGIN = "http://lumidock.test";
const SCREENSHOTS = process.env.PAGE_SCREENSHOT_DIR
  || path.resolve(__dirname, "../../../build/page-screenshots");

// The policy the framework sends with index.html: the configured directives,
// with the hashes of i18n.js and then main.js appended to script-src.
const POLICY = "default-src 'self'; connect-src 'none'; "
  + "img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

function scriptHash(file) {
  const digest = crypto.createHash("sha256").update(fs.readFileSync(path.join(SRC, file)));
  return "'sha256-" + digest.digest("base64") + "'";
}

function contentSecurityPolicy() {
  return POLICY + " " + scriptHash("i18n.js") + " " + scriptHash("main.js");
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

// Exactly the files the framework serves; anything else is a 404.
const SERVED = new Set([
  "/index.html", "/i18n.js", "/main.js", "/style.css",
  "/fonts/schibsted-500.woff2", "/fonts/schibsted-700.woff2",
  "/fonts/sourcesans-400.woff2", "/fonts/sourcesans-600.woff2",
]);

const WINDOW_SIZES = {
  wizard: { width: 560, height: 680 },
  pair: { width: 560, height: 720 },
  settings: { width: 560, height: 720 },
};

let browser = null;

async function launch() {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Playwright gives every launch a fresh temporary --user-data-dir.
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    timeout: 30000,
  });
  return browser;
}

async function close() {
  if (browser) await browser.close();
  browser = null;
}

// Stand-in for the framework's global object. `setup` is the per-test table:
//   label       window label (default "pair"); labelThrows: reading it throws
//   noInterface leave window.__LUMIDOCK__ out altogether
//   answers     command -> {value} | {error} | {defer: true} | list of those,
//               used one per call, the last one repeating
//   listenFails event name -> text the subscription is rejected with
//   dialog      {value} | {error} | {defer: true} for dialog.open, or
//               "missing" for an interface without the dialog area
function installFake(setup) {
  if (setup.noInterface) return;
  setup.answers ||= {};
  const calls = [];
  const listeners = {};
  const deferred = [];
  const windowCalls = [];
  const violations = [];
  let nextId = 1;

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
  });

  const answer = (name, entry) => {
    if (entry && entry.defer) {
      return new Promise((resolve, reject) => {
        deferred.push({ name, resolve, reject });
      });
    }
    // Answers always come later, never at the moment of the call.
    return Promise.resolve().then(() => {
      if (entry && Object.hasOwn(entry, "error")) throw entry.error;
      return entry ? entry.value : null;
    });
  };

  const entryFor = (cmd) => {
    const table = setup.answers;
    if (!Object.hasOwn(table, cmd)) return undefined;
    const entry = table[cmd];
    if (!Array.isArray(entry)) return entry;
    return entry.length > 1 ? entry.shift() : entry[0];
  };

  const core = Object.freeze({
    invoke(cmd, args) {
      calls.push(args === undefined ? { cmd } : { cmd, args });
      const entry = entryFor(cmd);
      if (entry === undefined) {
        return Promise.reject("unexpected command " + cmd);
      }
      return answer(cmd, entry);
    },
  });

  const event = Object.freeze({
    listen(name, handler) {
      calls.push({ listen: name });
      const fails = setup.listenFails || {};
      if (Object.hasOwn(fails, name)) return Promise.reject(fails[name]);
      return Promise.resolve().then(() => {
        (listeners[name] ||= []).push(handler);
        return () => {};
      });
    },
  });

  const current = {
    close() {
      windowCalls.push({ op: "close" });
      return Promise.resolve();
    },
    setTitle(text) {
      windowCalls.push({ op: "setTitle", text });
      return Promise.resolve();
    },
  };
  Object.defineProperty(current, "label", {
    get() {
      if (setup.labelThrows) throw new Error("no window label");
      return setup.label === undefined ? "pair" : setup.label;
    },
  });

  const dialog = Object.freeze({
    open(options) {
      calls.push({ dialog: options });
      return answer("dialog", setup.dialog);
    },
  });

  const area = {
    core,
    event,
    window: Object.freeze({ getCurrent: () => current }),
    opener: Object.freeze({ openUrl: () => Promise.resolve() }),
  };
  if (setup.dialog !== "missing") area.dialog = dialog;
  Object.defineProperty(window, "__LUMIDOCK__", { value: Object.freeze(area) });

  // Test controls; the page itself never looks at these.
  window.__fake = {
    calls,
    windowCalls,
    violations,
    answers: setup.answers,
    listenerCount: (name) => (listeners[name] || []).length,
    emit(name, payload) {
      for (const handler of listeners[name] || []) handler({ event: name, id: nextId++, payload });
    },
    // Settles the oldest deferred answer of `name` (or of any call).
    pending: (name) => deferred.filter((d) => !name || d.name === name).length,
    settle(name, outcome) {
      const i = deferred.findIndex((d) => d.name === name);
      if (i < 0) throw new Error("nothing deferred for " + name);
      const [d] = deferred.splice(i, 1);
      if (Object.hasOwn(outcome, "error")) d.reject(outcome.error);
      else d.resolve(outcome.value);
    },
    settleAt(name, index, outcome) {
      const matching = deferred.filter((d) => d.name === name);
      const d = matching[index];
      deferred.splice(deferred.indexOf(d), 1);
      if (Object.hasOwn(outcome, "error")) d.reject(outcome.error);
      else d.resolve(outcome.value);
    },
  };
}

// Opens the page for one test. Returns the page and what the test may inspect.
async function openPage(setup = {}, { clock = false, hash = "" } = {}) {
  const label = typeof setup.label === "string" && WINDOW_SIZES[setup.label] ? setup.label : "pair";
  const context = await browser.newContext({
    viewport: WINDOW_SIZES[label],
    locale: setup.browserLocale || "en-US",
    timezoneId: "Europe/Berlin",
  });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const outside = [];
  const errors = [];
  const consoleErrors = [];
  page.on("pageerror", (err) => errors.push(err));
  page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(msg.text());
  });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    if (!SERVED.has(url.pathname)) return route.fulfill({ status: 404, body: "" });
    const headers = { "content-type": TYPES[path.extname(url.pathname)] };
    if (url.pathname === "/index.html") headers["content-security-policy"] = contentSecurityPolicy();
    return route.fulfill({ status: 200, headers, body: fs.readFileSync(path.join(SRC, url.pathname)) });
  });
  if (clock) {
    // Paused: page time moves only by runFor, so a timer's deadline is exact.
    await page.clock.install({ time: new Date("2026-03-01T10:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-01T10:00:01Z"));
  }
  await page.addInitScript(installFake, setup);
  await page.goto(ORIGIN + "/index.html" + hash);
  return {
    page,
    context,
    outside,
    errors,
    consoleErrors,
    calls: () => page.evaluate(() => window.__fake.calls),
    commands: async (name) => (await page.evaluate(() => window.__fake.calls))
      .filter((c) => c.cmd === name),
    windowCalls: () => page.evaluate(() => window.__fake.windowCalls),
    violations: () => page.evaluate(() => window.__fake.violations),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
    settle: (name, outcome) => page.evaluate(([n, o]) => window.__fake.settle(n, o), [name, outcome]),
    settleAt: (name, index, outcome) =>
      page.evaluate(([n, i, o]) => window.__fake.settleAt(n, i, o), [name, index, outcome]),
    pending: (name) => page.evaluate((n) => window.__fake.pending(n), name),
    setAnswer: (cmd, entry) =>
      page.evaluate(([c, e]) => { window.__fake.answers[c] = e; }, [cmd, entry]),
    text: (selector) => page.locator(selector).evaluate((el) => el.textContent),
    visible: (selector) => page.locator(selector).isVisible(),
    // Waits until the page has subscribed to `name` (the last step of most set-ups).
    subscribed: (name, count = 1) => page.waitForFunction(
      ([n, c]) => window.__fake && window.__fake.listenerCount(n) >= c, [name, count], { polling: 20 }),
    // Waits until `cmd` has been invoked `count` times.
    called: (cmd, count = 1) => page.waitForFunction(
      ([c, n]) => window.__fake && window.__fake.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count], { polling: 20 }),
    // Lets every answer already given reach the page's handlers.
    settled: () => page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve))),
    // Nothing in the page may load from outside its own files.
    close: async () => {
      await context.close();
      if (outside.length) throw new Error("the page asked for outside addresses: " + outside.join(", "));
    },
  };
}

// The whole page, drawn in a window as tall as the page: the rows of buttons
// that stick to the bottom of a short window then stand where they belong
// instead of over the middle of the picture. The window and its scroll
// position are put back afterwards.
async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  const size = page.viewportSize();
  const [height, scrollY] = await page.evaluate(() => [document.documentElement.scrollHeight, window.scrollY]);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png"), fullPage: true });
  await page.setViewportSize(size);
  await page.evaluate((y) => window.scrollTo(0, y), scrollY);
}

// Only what the window shows, at its own size and scroll position.
async function windowShot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png") });
}

// Polls until `fn` returns a truthy value; every wait has a deadline.
async function eventually(fn, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The strings table as the page defines it, read in a plain VM context.
function loadStrings() {
  const vm = require("node:vm");
  const sandbox = {};
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(SRC, "i18n.js"), "utf8")
    + "\nglobalThis.STRINGS = STRINGS;", sandbox);
  return sandbox.STRINGS;
}

module.exports = {
  SRC, ORIGIN, POLICY, SCREENSHOTS, contentSecurityPolicy, launch, close, openPage,
  screenshot, windowShot, eventually, loadStrings, tmpdir: os.tmpdir,
};
