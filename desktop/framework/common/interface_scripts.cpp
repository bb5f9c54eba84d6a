#include "lumidock/framework/interface_scripts.h"

#include "lumidock/framework/bridge.h"

namespace lumidock::framework {

namespace {

// The page's side of the interface. It holds no secret: the window's bridge
// token, the script message handler and the answer to "did this request come
// from the interface" live in the bridge's own script world (kBridge), which
// page script cannot reach. Calls go there as "lumidock-call" events on the
// document and come back as "lumidock-reply" events, both carrying text only.
// What the interface relies on is taken at document start, so that a page
// that later replaces JSON, Object or the event functions cannot bend it.
// `LUMIDOCK_WINDOW` is the per-window data of window_script.
constexpr std::string_view kCore = R"JS((() => {
  const doc = document;
  const apply = Reflect.apply;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const Custom = CustomEvent;
  const slice = String.prototype.slice;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const random = crypto.getRandomValues.bind(crypto);
  const Bytes = Uint8Array;
  const toText = (e) => (e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e));
  const hex = '0123456789abcdef';
  // Calls sent and not yet answered, by call id. No prototype: nothing the
  // page defines is consulted when it is read.
  const waiting = Object.create(null);

  apply(addEventListener, doc, ['lumidock-reply', (event) => {
    let text;
    try {
      text = apply(detailOf, event, []);
    } catch (e) {
      return;
    }
    if (typeof text !== 'string') return;
    const id = apply(slice, text, [0, 32]);
    const call = waiting[id];
    if (!call) return;
    delete waiting[id];
    let envelope;
    try {
      envelope = parse(apply(slice, text, [32]));
    } catch (e) {
      call.reject('malformed reply from the application');
      return;
    }
    if (envelope && envelope.ok === true) call.resolve(envelope.value);
    else call.reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'malformed reply from the application');
  }]);

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let call;
      let id = '';
      try {
        let argsText = args === undefined || args === null ? '{}' : stringify(args);
        if (argsText === undefined) argsText = '{}';  // a function or symbol stands for no arguments
        const bytes = random(new Bytes(16));
        for (let i = 0; i < 16; i++) id += hex[bytes[i] >> 4] + hex[bytes[i] & 15];
        call = '{"id":"' + id + '","cmd":' + stringify(String(cmd)) + ',"args":' + argsText + '}';
      } catch (e) {
        reject(toText(e));
        return;
      }
      waiting[id] = { resolve, reject };
      apply(dispatchEvent, doc, [new Custom('lumidock-call', { detail: call })]);
    });
  }

  const listeners = new Map();
  let nextListener = 1;

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('the event handler is not a function');
    const id = nextListener++;
    listeners.set(id, { event: name, handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      },
      (e) => {
        listeners.delete(id);
        throw e;
      });
  }

  function dispatch(event, payloadText, idsText) {
    let ids;
    try {
      ids = parse(idsText);
    } catch (e) {
      return;
    }
    for (const id of ids) {
      const listener = listeners.get(id);
      if (!listener || listener.event !== event) continue;
      let payload;
      try {
        payload = parse(payloadText);
      } catch (e) {
        return;
      }
      try {
        listener.handler(freeze({ event, id, payload }));
      } catch (e) {
        console.error(e);
      }
    }
  }

  const current = freeze({
    label: LUMIDOCK_WINDOW.label,
    close: () => invoke('plugin:window|close'),
    setTitle: (title) => invoke('plugin:window|set_title', { title: String(title) }),
  });

  const api = {};
  define(api, 'core', { value: freeze({ invoke }), enumerable: true });
  define(api, 'event', { value: freeze({ listen }), enumerable: true });
  define(api, 'window', { value: freeze({ getCurrent: () => current }), enumerable: true });
  define(window, '__LUMIDOCK__', { value: api, enumerable: true });
  define(window, '__LUMIDOCK_IPC__', { value: freeze({ dispatch }) });
})();
)JS";

// The bridge's own script world: only this script and the application's
// claim run here, with builtins the page cannot replace. It turns the page's
// calls into requests with the window's token, posts them to the handler
// (registered in this world only, so page script has none to post to), keeps
// each until the application claims it, and hands the answer back.
// `LUMIDOCK_BRIDGE` is the per-window data of bridge_script.
constexpr std::string_view kBridge = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.lumidock;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const toText = (e) => (e && typeof e.message === 'string' && e.message !== '' ? e.message : String(e));
  const pending = Object.create(null);

  function answer(id, envelope) {
    doc.dispatchEvent(new CustomEvent('lumidock-reply', { detail: id + envelope }));
  }

  doc.addEventListener('lumidock-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let call;
    try {
      call = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!call || typeof call.id !== 'string' || !/^[0-9a-f]{32}$/.test(call.id)) return;
    const id = call.id;
    if (typeof call.cmd !== 'string' || id in pending) {
      answer(id, JSON.stringify({ ok: false, error: 'malformed command request' }));
      return;
    }
    const request = '{"id":"' + id + '","token":' + JSON.stringify(LUMIDOCK_BRIDGE.token) + ',"cmd":' +
      JSON.stringify(call.cmd) + ',"args":' + JSON.stringify(call.args === undefined ? {} : call.args) + '}';
    pending[id] = request;
    post(request).then((reply) => {
      delete pending[id];
      answer(id, typeof reply === 'string' ? reply : '');
    }, (e) => {
      delete pending[id];
      answer(id, JSON.stringify({ ok: false, error: toText(e) }));
    });
  });

  // The application asks whether a request it received was posted here.
  function claim(id, request) {
    if (typeof id !== 'string' || typeof request !== 'string' || pending[id] !== request) return false;
    delete pending[id];
    return true;
  }
  Object.defineProperty(window, '__LUMIDOCK_CLAIM__', { value: Object.freeze(claim) });
})();
)JS";

constexpr std::string_view kAutostart = R"JS((() => {
  const g = window.__LUMIDOCK__;
  if (!g || typeof g !== 'object' || Object.isFrozen(g)) return;
  const invoke = g.core.invoke;
  Object.defineProperty(g, 'autostart', { enumerable: true, value: Object.freeze({
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  }) });
})();
)JS";

constexpr std::string_view kDialog = R"JS((() => {
  const g = window.__LUMIDOCK__;
  if (!g || typeof g !== 'object' || Object.isFrozen(g)) return;
  const invoke = g.core.invoke;
  Object.defineProperty(g, 'dialog', { enumerable: true, value: Object.freeze({
    open: (options) => {
      const o = options || {};
      return invoke('plugin:dialog|open', { options: {
        directory: Boolean(o.directory),
        multiple: Boolean(o.multiple),
        defaultPath: o.defaultPath === undefined || o.defaultPath === null ? null : String(o.defaultPath),
        title: o.title === undefined || o.title === null ? null : String(o.title),
      } });
    },
  }) });
})();
)JS";

constexpr std::string_view kNotification = R"JS((() => {
  const g = window.__LUMIDOCK__;
  if (!g || typeof g !== 'object' || Object.isFrozen(g)) return;
  const invoke = g.core.invoke;
  Object.defineProperty(g, 'notification', { enumerable: true, value: Object.freeze({
    isPermissionGranted: () => invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => invoke('plugin:notification|request_permission'),
    sendNotification: (options) => {
      const o = typeof options === 'string' ? { title: options } : (options || {});
      return invoke('plugin:notification|notify', { options: { title: String(o.title || ''), body: String(o.body || '') } });
    },
  }) });
})();
)JS";

constexpr std::string_view kOpener = R"JS((() => {
  const g = window.__LUMIDOCK__;
  if (!g || typeof g !== 'object' || Object.isFrozen(g)) return;
  const invoke = g.core.invoke;
  Object.defineProperty(g, 'opener', { enumerable: true, value: Object.freeze({
    openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }),
  }) });
})();
)JS";

constexpr std::string_view kUpdater = R"JS((() => {
  const g = window.__LUMIDOCK__;
  if (!g || typeof g !== 'object' || Object.isFrozen(g)) return;
  const invoke = g.core.invoke;
  Object.defineProperty(g, 'updater', { enumerable: true, value: Object.freeze({
    check: () => invoke('plugin:updater|check'),
    downloadAndInstall: () => invoke('plugin:updater|download_and_install'),
  }) });
})();
)JS";

}  // namespace

std::vector<std::string_view> interface_scripts() {
    return {kCore, kAutostart, kDialog, kNotification, kOpener, kUpdater};
}

std::string window_script(const std::vector<std::string_view>& scripts, const std::string& label) {
    std::string out = "(() => {\n\"use strict\";\nconst LUMIDOCK_WINDOW = Object.freeze(";
    out += safe_json_text(Json{{"label", label}});
    out += ");\n";
    for (auto script : scripts) out += script;
    out += "if (window.__LUMIDOCK__) Object.freeze(window.__LUMIDOCK__);\n})();\n";
    return out;
}

std::string bridge_script(const std::string& token) {
    std::string out = "(() => {\n\"use strict\";\nconst LUMIDOCK_BRIDGE = Object.freeze(";
    out += safe_json_text(Json{{"token", token}});
    out += ");\n";
    out += kBridge;
    out += "})();\n";
    return out;
}

}  // namespace lumidock::framework
