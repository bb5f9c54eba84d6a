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
    const forged = await outcome(window.webkit.messageHandlers.lumidock.postMessage(JSON.stringify({ cmd: 'echo', args: {} })));
    record('post without the token refused', forged.ok && JSON.parse(forged.value).ok === false, JSON.stringify(forged));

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
    const forgedRequest = (id) => '{"id":"' + id + '","token":"' + token + '","cmd":"echo","args":{}}';
    const ownFrame = document.createElement('iframe');
    const frameLoaded = new Promise((r) => { ownFrame.onload = () => r(true); });
    ownFrame.src = 'index.html';
    document.body.appendChild(ownFrame);
    await Promise.race([frameLoaded, sleep(3000)]);
    const fromFrame = await outcome(ownFrame.contentWindow.webkit.messageHandlers.lumidock.postMessage(forgedRequest('00')));
    record('subframe with the token refused', typeof token === 'string' && token.length === 48 && fromFrame.ok &&
      JSON.parse(fromFrame.value).ok === false && /call refused/.test(JSON.parse(fromFrame.value).error), JSON.stringify(fromFrame));
    const unposted = await outcome(window.webkit.messageHandlers.lumidock.postMessage(forgedRequest('11')));
    record('request the interface did not post refused', unposted.ok && JSON.parse(unposted.value).ok === false,
      JSON.stringify(unposted));
    ownFrame.remove();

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
