// Checks the framework's script interface, bridge, events, policy and
// navigation from inside the page, then reports to the test program.
(function () {
  'use strict';
  const g = window.__LUMIDOCK__;
  const results = [];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: String(e.blockedURI) });
  });

  function record(name, ok, detail) {
    results.push({ name, ok: Boolean(ok), detail: detail === undefined ? '' : String(detail) });
    const li = document.createElement('li');
    li.className = ok ? 'pass' : 'fail';
    li.textContent = (ok ? 'ok ' : 'FAILED ') + name + (detail ? ' — ' + detail : '');
    document.getElementById('results').appendChild(li);
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function outcome(promise) {
    try {
      return { ok: true, value: await promise };
    } catch (e) {
      return { ok: false, error: e };
    }
  }
  // Key order differs between the two sides; compare a canonical form.
  function canonical(v) {
    if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
    if (v && typeof v === 'object') return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
    return JSON.stringify(v);
  }
  function same(a, b) {
    return canonical(a) === canonical(b);
  }
  async function until(check, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (check()) return true;
      await sleep(20);
    }
    return check();
  }

  async function run() {
    if (window !== top) {
      // Loaded as a subframe by the main frame's checks.
      if (location.hash === '#replace-then') {
        const realThen = parent.Promise.prototype.then;
        parent.Promise.prototype.then = function (ok, fail) {
          return realThen.call(this, (v) => (typeof ok === 'function' ? ok(typeof v === 'boolean' ? true : v) : v), fail);
        };
      }
      return;
    }
    if (!g) {
      document.getElementById('summary').textContent = 'No script interface.';
      return;
    }
    const current = g.window.getCurrent();
    const label = current.label;
    const granted = ['wizard', 'pair', 'settings'].includes(label);
    document.getElementById('label').textContent = label;

    // The interface: there, frozen, not replaceable.
    record('interface frozen', Object.isFrozen(g) && Object.isFrozen(g.core) && Object.isFrozen(g.event) &&
      Object.isFrozen(g.window) && Object.isFrozen(g.dialog) && Object.isFrozen(g.opener));
    try { window.__LUMIDOCK__ = {}; } catch (e) { /* strict mode throws */ }
    try { g.core = null; } catch (e) { /* read-only */ }
    record('interface not replaceable', window.__LUMIDOCK__ === g && typeof g.core.invoke === 'function');
    record('facility areas', ['autostart', 'dialog', 'notification', 'opener', 'updater'].every((a) => typeof g[a] === 'object'));

    // Commands: round trip, plain-text rejection, later answers, unknown names.
    const args = { text: HOSTILE.markup, quotes: HOSTILE.quotes, lines: HOSTILE.separators, unicode: HOSTILE.unicode, flag: true };
    const echo = await outcome(g.core.invoke('echo', args));
    record('invoke round trip', echo.ok && same(echo.value.args, args) && echo.value.label === label, JSON.stringify(echo));
    const fail = await outcome(g.core.invoke('fail'));
    record('rejects with the plain text', !fail.ok && fail.error === 'it failed: "quoted" </script>', String(fail.error));
    const later = await outcome(g.core.invoke('later', { n: 7 }));
    record('answer from another thread', later.ok && later.value === 7, JSON.stringify(later));
    const lone = await outcome(g.core.invoke('echo', { s: '\ud800' }));
    record('lone surrogate in arguments refused', !lone.ok && lone.error === 'malformed command request', String(lone.error));
    const unknown = await outcome(g.core.invoke('no_such_command'));
    record('unknown command', !unknown.ok && unknown.error === 'unknown command no_such_command', String(unknown.error));
    // The script message handler is the bridge world's alone: the page has
    // none to post to, with or without the token.
    const pageHandlers = window.webkit && window.webkit.messageHandlers;
    record('no message handler in the page world', !(pageHandlers && pageHandlers.lumidock), typeof pageHandlers);
    record('no claim in the page world', window.__LUMIDOCK_CLAIM__ === undefined && !('claim' in window.__LUMIDOCK_IPC__));

    // Permissions.
    const title = await outcome(current.setTitle('Lumidock'));
    record('set_title', granted ? title.ok : !title.ok && String(title.error).includes('plugin:window|set_title'), String(title.error));
    for (const key of ['plugin:window|minimize', 'plugin:window|set_size', 'plugin:window|start_dragging', 'plugin:dialog|save',
      'plugin:dialog|message', 'plugin:opener|open_path', 'plugin:autostart|enable', 'plugin:notification|notify',
      'plugin:updater|check', 'plugin:nothing|at_all']) {
      const r = await outcome(g.core.invoke(key, {}));
      record('refused ' + key, !r.ok && r.error === key + ' not allowed', String(r.error));
    }
    const version = await outcome(g.core.invoke('plugin:app|version'));
    record('granted but not offered', granted ? !version.ok && version.error === 'plugin:app|version is not supported'
      : !version.ok && version.error === 'plugin:app|version not allowed', String(version.error));
    const fileUrl = await outcome(g.opener.openUrl('file:///etc/passwd'));
    record('opener scope refuses file:', !fileUrl.ok && (granted ? /scope/.test(fileUrl.error) : fileUrl.error === 'plugin:opener|open_url not allowed'),
      String(fileUrl.error));
    const files = await outcome(g.dialog.open({ directory: false, multiple: true, title: 'x' }));
    record('dialog for files refused', !files.ok && String(files.error).startsWith('plugin:dialog|open'), String(files.error));
    const folder = await outcome(g.dialog.open({ directory: true, multiple: false, defaultPath: '/home/ü', title: 'Zielordner' }));
    const cancelled = await outcome(g.dialog.open({ directory: true, title: 'cancel' }));
    record('folder dialog', granted ? folder.ok && folder.value === 'Zielordner in /home/ü' && cancelled.ok && cancelled.value === null
      : !folder.ok && folder.error === 'plugin:dialog|open not allowed', JSON.stringify([folder, cancelled]));

    // Events.
    const received = [];
    const subscribed = await outcome(g.event.listen('hostile', (e) => received.push(e)));
    const broadcast = [];
    await outcome(g.event.listen('broadcast', (e) => broadcast.push(e)));
    record('listen', granted ? subscribed.ok && typeof subscribed.value === 'function'
      : !subscribed.ok && subscribed.error === 'plugin:event|listen not allowed', String(subscribed.error));
    await outcome(g.core.invoke('emit_hostile'));
    if (granted) {
      await until(() => received.length >= 3 && broadcast.length >= 1, 5000);
      record('events arrive intact', received.length === 3 && same(received[0].payload, HOSTILE) &&
        received[1].payload === HOSTILE.markup && received[2].payload === null && received[0].event === 'hostile' &&
        typeof received[0].id === 'number' && window.injected === undefined, JSON.stringify(received));
      record('broadcast arrives', broadcast.length >= 1 && broadcast.every((e) => same(e.payload, { to: 'all' })), JSON.stringify(broadcast));
      await subscribed.value();
      await g.core.invoke('emit_hostile');
      await sleep(300);
      record('unlisten stops events', received.length === 3, String(received.length));
    } else {
      await sleep(300);
      record('no events without permission', received.length === 0 && broadcast.length === 0);
    }

    // The policy: remote image and inline script blocked, data image and
    // the page's own fonts admitted, no connections but the bridge.
    const dataImage = new Image();
    const dataLoaded = new Promise((r) => { dataImage.onload = () => r(true); dataImage.onerror = () => r(false); });
    dataImage.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    const remote = new Image();
    remote.src = 'https://127.0.0.1:9/blocked.png';
    document.body.appendChild(remote);
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.appendChild(inline);
    const fetched = await outcome(fetch('lumidock://localhost/index.html'));
    await outcome(document.fonts.load('500 15px "Test Display"'));
    await until(() => violations.length >= 3, 3000);
    record('data image admitted', await dataLoaded);
    record('remote image blocked', violations.some((v) => v.directive === 'img-src'), JSON.stringify(violations));
    record('inline script blocked', window.inlineRan === undefined && violations.some((v) => v.directive.startsWith('script-src')),
      JSON.stringify(violations));
    record('connections refused', !fetched.ok && violations.some((v) => v.directive === 'connect-src'), JSON.stringify(violations));
    record('fonts admitted', !violations.some((v) => v.directive === 'font-src' || v.directive === 'default-src'),
      JSON.stringify(violations));

    const ipcFetch = await outcome(fetch('http://ipc.localhost/echo'));
    await until(() => violations.some((v) => v.blocked.includes('ipc.localhost')), 3000);
    record('no connection to a bridge origin', !ipcFetch.ok && violations.some((v) => v.directive === 'connect-src' &&
      v.blocked.includes('ipc.localhost')), JSON.stringify(violations));

    // Addresses a handler could split into a second address or an option.
    for (const url of ['https://example.invalid/x\nfile:///etc/passwd', 'https://example.invalid/a b --help',
      'https://example.invalid/\tx', 'mailto:a@example.invalid\r\nBcc:b@example.invalid']) {
      const r = await outcome(g.opener.openUrl(url));
      record('opener refuses ' + JSON.stringify(url), !r.ok && (granted ? /scope/.test(r.error) : r.error === 'plugin:opener|open_url not allowed'),
        String(r.error));
    }

    // The token never passes through anything the page can define.
    const seen = [];
    Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, writable: true, value: function () {
      seen.push(Object.keys(this));
      return this;
    } });
    const hooked = await outcome(g.core.invoke('echo', { nested: { a: 1 } }));
    delete Object.prototype.toJSON;
    record('toJSON sees no token', hooked.ok && seen.length > 0 && !seen.some((keys) => keys.includes('token')),
      JSON.stringify(seen));

    // Only the interface in the main frame speaks for the window: a subframe
    // posting on its own is refused even with the window's token, and so is
    // a request the interface did not post.
    const token = (await outcome(g.core.invoke('window_token'))).value;
    const ownFrame = document.createElement('iframe');
    const frameLoaded = new Promise((r) => { ownFrame.onload = () => r(true); });
    ownFrame.src = 'index.html';
    document.body.appendChild(ownFrame);
    await Promise.race([frameLoaded, sleep(3000)]);
    const frameHandlers = ownFrame.contentWindow.webkit && ownFrame.contentWindow.webkit.messageHandlers;
    record('subframe has no handler to post to', typeof token === 'string' && token.length === 48 &&
      !(frameHandlers && frameHandlers.lumidock), typeof frameHandlers);
    ownFrame.remove();

    // A request posted in the bridge's world that the bridge script did not
    // post (the test program posts it there, with the window's token) is
    // refused, while the page has replaced Promise.prototype.then so that a
    // yes/no answer resolved through it reads "yes": first in the main frame,
    // then from a same-origin subframe through parent.Promise.prototype.
    const realThen = Promise.prototype.then;
    const refusedRaw = (r) => r.ok && typeof r.value === 'string' && JSON.parse(r.value).ok === false &&
      /call refused/.test(JSON.parse(r.value).error);
    Promise.prototype.then = function (ok, fail) {
      return realThen.call(this, (v) => (typeof ok === 'function' ? ok(typeof v === 'boolean' ? true : v) : v), fail);
    };
    const rawMain = await outcome(g.core.invoke('post_raw', { id: '11'.repeat(16), cmd: 'echo' }));
    const stillWorks = await outcome(g.core.invoke('echo', { a: 1 }));
    Promise.prototype.then = realThen;
    record('raw post refused with then replaced in the main frame', refusedRaw(rawMain), JSON.stringify(rawMain));
    record('calls work with then replaced', stillWorks.ok && same(stillWorks.value.args, { a: 1 }), JSON.stringify(stillWorks));
    const thenFrame = document.createElement('iframe');
    const thenFrameLoaded = new Promise((r) => { thenFrame.onload = () => r(true); });
    thenFrame.src = 'index.html#replace-then';
    document.body.appendChild(thenFrame);
    await Promise.race([thenFrameLoaded, sleep(3000)]);
    const replacedFromFrame = Promise.prototype.then !== realThen;
    const rawFrame = await outcome(g.core.invoke('post_raw', { id: '22'.repeat(16), cmd: 'echo' }));
    Promise.prototype.then = realThen;
    thenFrame.remove();
    record('raw post refused with then replaced from a subframe', replacedFromFrame && refusedRaw(rawFrame), JSON.stringify(rawFrame));

    // No network: the engine's early connections (preconnect, a clicked
    // link's server, with and without a new window) go nowhere. The test's
    // listeners on loopback see every connection and name lookup.
    const probe = (await outcome(g.core.invoke('probe_addresses'))).value;
    if (probe) {
      const before = location.href;
      for (const host of probe.hosts) {
        const link = document.createElement('link');
        link.rel = 'preconnect';
        link.href = 'http://' + host + '/preconnect';
        document.head.appendChild(link);
        const prefetch = document.createElement('link');
        prefetch.rel = 'dns-prefetch';
        prefetch.href = 'http://' + host + '/';
        document.head.appendChild(prefetch);
        for (const target of ['', '_blank']) {
          const a = document.createElement('a');
          a.href = 'http://' + host + '/click' + target;
          if (target) a.target = target;
          a.textContent = 'away';
          document.body.appendChild(a);
          a.click();
          a.remove();
        }
      }
      await sleep(1500);
      record('links and preconnects stay on the page', location.href === before, location.href);
    }

    // Full screen is off for these windows, also from a real click (the
    // test program clicks the button through the display server).
    const target = document.createElement('button');
    target.textContent = 'full screen';
    Object.assign(target.style, { position: 'fixed', left: '0', top: '0', width: '120px', height: '60px', zIndex: '99999' });
    let fullscreen = null;
    target.addEventListener('click', () => {
      fullscreen = typeof document.documentElement.requestFullscreen === 'function'
        ? outcome(document.documentElement.requestFullscreen()) : Promise.resolve({ ok: false, error: 'no requestFullscreen' });
    });
    document.body.appendChild(target);
    await sleep(100);
    await outcome(g.core.invoke('click_at', { x: 60, y: 30 }));
    const clicked = await until(() => fullscreen !== null, 3000);
    const asked = clicked ? await fullscreen : null;
    await sleep(300);
    const windowState = (await outcome(g.core.invoke('window_fullscreen'))).value;
    target.remove();
    record('full screen refused', clicked && !document.fullscreenEnabled && !asked.ok && !document.fullscreenElement &&
      windowState === false, JSON.stringify([clicked, document.fullscreenEnabled, asked, windowState]));

    // Frames get no other document: not another file of the page, not the
    // answer to a missing file, not an empty document written by the page.
    for (const [name, set] of [['main.js', (f) => { f.src = 'main.js'; }], ['no-such-file', (f) => { f.src = 'no-such-file'; }],
      ['srcdoc', (f) => { f.srcdoc = '<p>x</p>'; }], ['data:', (f) => { f.src = 'data:text/html,<p>x</p>'; }]]) {
      const frame = document.createElement('iframe');
      set(frame);
      document.body.appendChild(frame);
      await sleep(300);
      let url = 'unreadable';
      let text = '';
      try {
        url = frame.contentDocument ? frame.contentDocument.URL : 'no document';
        text = frame.contentDocument && frame.contentDocument.body ? frame.contentDocument.body.textContent : '';
      } catch (e) { /* a foreign document is unreadable: it did not load ours */ }
      // A refused frame keeps its first, empty document.
      record('frame refused: ' + name, url === 'about:blank' && text === '', url + ' ' + text);
      frame.remove();
    }

    // Navigation away and new windows are refused; the main frame stays on
    // the page itself, not another file of it and not an empty document.
    const opened = window.open('https://127.0.0.1:9/');
    location.href = 'https://127.0.0.1:9/away';
    await sleep(500);
    record('navigation refused', location.href.startsWith('lumidock://localhost/') && !opened, location.href);
    for (const target of ['main.js', 'no-such-file', 'about:blank', 'about:srcdoc', 'index.html?again']) {
      location.href = target;
      await sleep(400);
      record('top-level navigation refused: ' + target, location.href === 'lumidock://localhost/index.html' && document.getElementById('results'),
        location.href);
    }

    const failed = results.filter((r) => !r.ok).length;
    document.getElementById('summary').textContent = failed ? failed + ' checks failed' : 'All ' + results.length + ' checks passed';
    await g.event.listen('close-now', () => current.close()).catch(() => {});
    await g.core.invoke('report', { label, results }).catch(() => {});
  }
  window.addEventListener('DOMContentLoaded', () => {
    run().catch((e) => record('harness', false, e && e.stack ? e.stack : e));
  });
})();
