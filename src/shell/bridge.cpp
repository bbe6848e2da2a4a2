/*
 * Builds the JavaScript that ties a page to the program. `bridge_script` fills a fixed template
 * with a JSON configuration: the transport, the application's data and the commands granted to one
 * window. In the page, calls leave through `send`, either as a WebKit message whose promise brings
 * the reply or over a WebSocket, where ids match replies to calls. Events arrive through
 * `dispatch`, called by the socket handler or by the script that `event_script` makes.
 */
#include "shell/bridge.hpp"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel_iphone_lib::shell {

namespace {

// The first line that tests `window.__VANTREL__` makes a second run do nothing. `dispatch` walks a
// copy of the handlers, so one may remove itself while running, as `once` does. Calls made before
// the socket opens wait in `queue`. When it closes, the pending calls resolve with ok false, which
// `invoke` turns into rejections; they are not sent again, and a new connection is tried after
// 1000 ms. Granted commands never replace a method already there, such as `event.listen`.
constexpr const char* kBridge = R"JS((() => {
  'use strict';
  if (window.__VANTREL__) return;
  const config = __CONFIG__;
  const listeners = new Map();

  function dispatch(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  }

  let send;
  if (config.transport === 'webkit') {
    const handler = window.webkit.messageHandlers[config.handler];
    const token = config.token;
    send = (cmd, args) =>
      handler.postMessage(JSON.stringify({ token, cmd, args })).then((text) => JSON.parse(text));
  } else {
    const pending = new Map();
    let queue = [];
    let nextId = 1;
    let socket = null;
    const url = config.url ||
      (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/__vantrel/ws';
    const connect = () => {
      socket = new WebSocket(url);
      socket.onopen = () => {
        for (const m of queue) socket.send(m);
        queue = [];
      };
      socket.onmessage = (e) => {
        let m;
        try { m = JSON.parse(e.data); } catch { return; }
        if (m.kind === 'reply') {
          const resolve = pending.get(m.id);
          if (resolve) { pending.delete(m.id); resolve(m); }
        } else if (m.kind === 'event') {
          dispatch(m.name, m.payload);
        }
      };
      socket.onclose = () => {
        const lost = { ok: false, value: 'the connection to the program was closed' };
        for (const resolve of pending.values()) resolve(lost);
        pending.clear();
        queue = [];
        setTimeout(connect, 1000);
      };
    };
    connect();
    send = (cmd, args) => new Promise((resolve) => {
      const id = nextId++;
      pending.set(id, resolve);
      const message = JSON.stringify({ kind: 'invoke', id, cmd, args });
      if (socket.readyState === WebSocket.OPEN) socket.send(message);
      else queue.push(message);
    });
  }

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    return send(String(cmd), args).then((r) => (r.ok ? r.value : Promise.reject(r.value)));
  }

  let nextListener = 1;
  const event = {
    listen(name, handler) {
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return () => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      };
    },
    once(name, handler) {
      const unlisten = event.listen(name, (e) => { unlisten(); handler(e); });
      return unlisten;
    },
    emit(name, payload) {
      return invoke('plugin:event|emit', { event: name, payload });
    },
  };

  const camel = (s) => s.replace(/[-_]([a-z])/g, (_, c) => c.toUpperCase());
  const api = { invoke, event, app: { info: config.app } };
  for (const [module, commands] of Object.entries(config.modules)) {
    const target = api[camel(module)] || (api[camel(module)] = {});
    for (const command of commands) {
      const key = 'plugin:' + module + '|' + command;
      const method = camel(command);
      if (!(method in target)) target[method] = (args) => invoke(key, args);
    }
  }

  Object.defineProperty(window, '__VANTREL_DISPATCH__',
                        { value: dispatch, writable: false, configurable: false });
  Object.defineProperty(window, '__VANTREL__',
                        { value: api, writable: false, configurable: false });
  window.invoke = invoke;
})();
)JS";

}  // namespace

std::string bridge_script(const context::AppContext& context, const std::string& window_label,
                          const BridgeTransport& transport) {
  nlohmann::ordered_json modules = nlohmann::ordered_json::object();
  // Collects the commands with at least one grant whose window pattern matches this label. The
  // list only shapes the page's sub-objects; `invoke` in the page passes on whatever name it is
  // given.
  for (const auto& [key, grants] : context.permissions.granted) {
    auto name = context::split_plugin_name(key);
    if (!name) continue;
    bool granted = false;
    for (const auto& g : grants)
      for (const auto& w : g.windows) granted = granted || context::glob_match(w, window_label, false);
    if (!granted) continue;
    auto& list = modules[std::string(name->module)];
    // Indexing a new module creates a null member, which has to become an array before the push.
    // The key for module `fs` and command `read_file` adds "read_file" under "fs", and the page
    // sees it as `fs.readFile`.
    if (list.is_null()) list = nlohmann::ordered_json::array();
    list.push_back(std::string(name->command));
  }
  const auto& s = context.settings;
  // The JSON library makes an object of a braced list only while each element is a pair starting
  // with a string; one entry of another shape would turn the whole list into an array.
  nlohmann::ordered_json config = {
      {"transport", transport.kind == BridgeTransport::Kind::WebKit ? "webkit" : "websocket"},
      {"handler", transport.handler},
      {"token", transport.token},
      {"url", transport.url},
      {"app",
       {{"name", s.product_name},
        {"version", s.version.text()},
        {"identifier", s.identifier},
        {"label", window_label}}},
      {"modules", modules},
  };
  std::string script = kBridge;
  // The configuration is JSON, which is a script literal; "</" is escaped so that the script can
  // also sit inside an HTML <script> element.
  std::string json = config.dump();
  std::string safe;
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Inside a JSON string `\/` means `/`, so "<\/script>" still reads as "</script>" in the page.
    // JSON has no "<" outside strings, so the added backslash cannot break its syntax.
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') safe += "<\\";
    else safe += json[i];
  }
  // 10 is the length of `__CONFIG__`. Only the first occurrence is replaced, so the template must
  // not mention that word earlier.
  script.replace(script.find("__CONFIG__"), 10, safe);
  return script;
}

std::string event_script(const std::string& name, const std::string& payload_json) {
  // The name is quoted and escaped here, but the payload goes in as it is and must already be
  // valid JSON. Name `a` with payload {"x":1} gives `window.__VANTREL_DISPATCH__("a", {"x":1});`.
  return fmt::format("{}({}, {});", kEventDispatcher, nlohmann::json(name).dump(), payload_json);
}

std::string random_token() {
  std::random_device rd;
  std::string out;
  // Four draws of eight digits make the 32. The zero padding keeps the length fixed: a draw of
  // 0xab adds "000000ab", not "ab".
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

}  // namespace vantrel_iphone_lib::shell
