// Answers of a healthy shell for each view, to be overridden per test.
"use strict";

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">'
  + '<path fill="#fff" d="M0 0h29v29H0z"/>'
  + '<path fill="#000" d="M4 4h7v7H4zM18 4h7v7h-7zM4 18h7v7H4zM13 13h3v3h-3zM18 18h2v2h-2zM22 21h3v4h-3z"/>'
  + "</svg>";

function pairingInfo(n = 1, serverName = "Büro-PC") {
  return {
    svg: SVG.replace("</svg>", `<desc>code ${n}</desc></svg>`),
    pair_url: `https://pair.example.invalid/pair#code-${n}`,
    payload_json: `{"v":1,"name":"${serverName}","token":"t${n}"}`,
    server_name: serverName,
    port: 8737,
    hints: ["127.0.0.1:8737"],
    fingerprint: "a".repeat(43),
  };
}

const DEVICES = [
  {
    fingerprint: "fp-pixel",
    display_name: "Pixel 8",
    folder_name: "Pixel 8",
    paired_at: "2026-02-26T14:05:00Z",
  },
  {
    fingerprint: "fp-iphone",
    display_name: "Annas iPhone",
    folder_name: "Annas iPhone",
    paired_at: "2026-01-03T08:30:00Z",
  },
];

function shell(view, lang = "en", overrides = {}) {
  const common = {
    get_locale: { value: lang },
    firewall_status: { value: "allowed" },
    pairing_stop: { value: null },
    tray_shown: { value: true },
  };
  const perView = {
    pair: {
      pairing_start: { value: pairingInfo() },
      get_status: { value: { state: "ready" } },
      firewall_allow: { value: "allowed" },
    },
    wizard: {
      wizard_defaults: {
        value: { target_dir: "/home/anna/Bilder/Lumidock", server_name: "anna-laptop", configured: false },
      },
      wizard_save: { value: null },
      wizard_start: { value: null },
      pairing_start: { value: pairingInfo() },
      firewall_allow: { value: "allowed" },
    },
    settings: {
      get_config: {
        value: { target_dir: "/home/anna/Bilder/Lumidock", server_name: "anna-laptop", day_folders: false },
      },
      list_devices: { value: DEVICES },
      get_status: { value: { state: "ready" } },
      get_last_run: { value: null },
      save_settings: { value: null },
      set_folder_layout: { value: { moved: 0, unchanged: 0, missing: 0, errors: 0 } },
      remove_device: { value: null },
      open_pairing: { value: null },
      open_target_folder: { value: null },
      open_log_folder: { value: null },
      firewall_allow: { value: "allowed" },
    },
  };
  return { ...common, ...perView[view], ...overrides };
}

// The last awaited step of each view's set-up, to know when it is done.
const LAST_SUBSCRIPTION = { pair: "firewall", wizard: "server-event", settings: "firewall" };

module.exports = { SVG, pairingInfo, DEVICES, shell, LAST_SUBSCRIPTION };
