// The window shell's page API, installed in the top frame before the page's own scripts.
// The channel key lives only in this closure: a call that does not carry it is refused, so no
// subframe can pass as the top frame. Each call also carries the address of the document that
// sends it, read from its own Location when it is sent: a call is judged by that document, not
// by whatever the window shows or is about to show when the shell reads the call.
(function () {
  "use strict";
  if (window.__TALVO_SHELL__) return;
  const KEY = "__TALVO_CHANNEL_KEY__";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.talvo;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  // Location cannot be replaced by page scripts; the object itself is this document's.
  const here = window.location;

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      let raw = false;
      let text = "{}";
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        raw = true;
      } else if (args !== undefined && args !== null) {
        try {
          text = stringify(args);
        } catch (e) {
          reject(String(e && e.message ? e.message : e));
          return;
        }
        if (typeof text !== "string") text = "{}";
      }
      // One JSON text: the arguments are JSON already, and a string crosses to the shell
      // more cheaply than an object.
      post('{"k":"' + KEY + '","d":' + stringify(here.href) + ',"c":' + stringify(String(cmd)) + ',"r":' + raw + ',"a":' + text + "}").then(
        function (envelope) {
          let m;
          try {
            m = parse(envelope);
          } catch (e) {
            reject("malformed answer from the shell");
            return;
          }
          if (m && m.ok === true) resolve(m.v);
          else reject(m && typeof m.e === "string" ? m.e : "command failed");
        },
        function (err) {
          reject(String(err && err.message ? err.message : err));
        }
      );
    });
  }

  // Events: handler ids are registered natively, so only listeners the check admitted get events.
  const listeners = new Map();  // id -> {event, handler}
  let nextId = 1;
  function listen(event, handler, options) {
    const id = nextId++;
    const target = options && options.target ? options.target : { kind: "Any" };
    return invoke("plugin:event|listen", { event: event, target: target, handler: id }).then(
      function () {
        listeners.set(id, { event: event, handler: handler });
        return function unlisten() {
          listeners.delete(id);
          return invoke("plugin:event|unlisten", { event: event, eventId: id }).catch(function () {});
        };
      }
    );
  }
  function once(event, handler, options) {
    let un = null;
    return listen(event, function (e) {
      if (un) un();
      handler(e);
    }, options).then(function (u) {
      un = u;
      return u;
    });
  }
  Object.defineProperty(window, "__TALVO_SHELL_DISPATCH__", {
    value: function (event, payloadText) {
      let payload;
      try {
        payload = parse(payloadText);
      } catch (e) {
        return;
      }
      listeners.forEach(function (entry, id) {
        if (entry.event !== event) return;
        try {
          entry.handler({ event: event, id: id, payload: payload });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    },
    writable: false,
    configurable: false,
    enumerable: false,
  });

  function call(cmd) {
    return function (args) { return invoke(cmd, args || {}); };
  }
  function windowCall(cmd) {
    return function (label) { return invoke("plugin:window|" + cmd, label ? { label: label } : {}); };
  }
  const windowApi = {};
  ["scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
   "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
   "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
   "primary_monitor", "available_monitors", "cursor_position", "theme", "is_always_on_top",
   "internal_toggle_maximize"].forEach(function (c) {
    windowApi[c.replace(/_([a-z])/g, function (_, l) { return l.toUpperCase(); })] = windowCall(c);
  });
  windowApi.getAllWindows = call("plugin:window|get_all_windows");

  const api = {
    app: {
      getName: call("plugin:app|name"),
      getVersion: call("plugin:app|version"),
      getIdentifier: call("plugin:app|identifier"),
      getShellVersion: call("plugin:app|shell_version"),
      getBundleType: call("plugin:app|bundle_type"),
    },
    core: { invoke: invoke },
    dpi: {},
    event: {
      listen: listen,
      once: once,
      emit: function (event, payload) {
        return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload === undefined ? null : payload });
      },
    },
    image: {},
    menu: {},
    mocks: {},
    path: {
      join: function () { return invoke("plugin:path|join", { paths: Array.prototype.slice.call(arguments) }); },
      dirname: function (p) { return invoke("plugin:path|dirname", { path: p }); },
      basename: function (p, ext) { return invoke("plugin:path|basename", { path: p, ext: ext }); },
      extname: function (p) { return invoke("plugin:path|extname", { path: p }); },
      normalize: function (p) { return invoke("plugin:path|normalize", { path: p }); },
      isAbsolute: function (p) { return invoke("plugin:path|is_absolute", { path: p }); },
      resolve: function () { return invoke("plugin:path|resolve", { paths: Array.prototype.slice.call(arguments) }); },
      resolveDirectory: function (d, p) { return invoke("plugin:path|resolve_directory", { directory: d, path: p }); },
    },
    tray: {},
    webview: { getAllWebviews: call("plugin:webview|get_all_webviews") },
    webviewWindow: { getAll: call("plugin:window|get_all_windows") },
    window: windowApi,
  };
  Object.freeze(api.core);
  Object.defineProperty(window, "__TALVO_SHELL__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
