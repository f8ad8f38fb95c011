// Runs at document start in every document of a panel window, before the page's own scripts.
// Two independent parts, each with its own install flag: the speech bridge, then the launcher
// guard. Neither may ever break a page: every failure ends in silence.

// Speech bridge: answers the pages' "talvo.tts.*" window messages with the shell's speech
// commands.
(function () {
  "use strict";
  try {
    if (window.__TALVO_DESKTOP_BRIDGE_INSTALLED__) return;
    window.__TALVO_DESKTOP_BRIDGE_INSTALLED__ = true;
    window.__TALVO_DESKTOP__ = true;

    // Captured now so that later page scripts cannot change what the bridge relies on.
    var URLCtor = window.URL;
    var PromiseCtor = window.Promise;
    var MAX_TEXT = 400;
    var MAKER_DOMAIN = "@TALVO_MAKER_DOMAIN@".toLowerCase();
    var PREFIX = "talvo.tts.";
    var nativeTtsProbed = false;
    var nativeTtsAvailable = false;

    function ignore() {}

    // Gives the promise of the command's answer, or undefined when the page API is missing or
    // the call throws.
    function invoke(cmd, args) {
      try {
        var api = window.__TALVO_SHELL__;
        if (!api || !api.core || typeof api.core.invoke !== "function") return undefined;
        return api.core.invoke(cmd, args);
      } catch (e) {
        return undefined;
      }
    }

    function isThenable(p) {
      return !!p && (typeof p === "object" || typeof p === "function") && typeof p.then === "function";
    }

    // Fire and forget; a failure must not surface as an unhandled rejection in the page.
    function send(cmd, args) {
      var p = invoke(cmd, args);
      try {
        if (isThenable(p)) PromiseCtor.resolve(p).then(ignore, ignore);
      } catch (e) {}
    }

    // Once per document. Later calls, also while the first is pending, see the current value.
    function probe() {
      if (nativeTtsProbed) return PromiseCtor.resolve(nativeTtsAvailable);
      nativeTtsProbed = true;
      var p = invoke("tts_available", {});
      if (!isThenable(p)) {
        nativeTtsAvailable = false;
        return PromiseCtor.resolve(false);
      }
      return PromiseCtor.resolve(p).then(
        function (v) {
          nativeTtsAvailable = !!v;
          return nativeTtsAvailable;
        },
        function () {
          nativeTtsAvailable = false;
          return false;
        });
    }

    function acceptedOrigin(origin) {
      if (typeof origin !== "string") return false;
      try {
        if (origin === window.location.origin) return true;
      } catch (e) {}
      var host;
      try {
        host = new URLCtor(origin).hostname;
      } catch (e) {
        return false;
      }
      if (typeof host !== "string" || host === "") return false;
      if (host === MAKER_DOMAIN) return true;
      var suffix = "." + MAKER_DOMAIN;
      if (host.length > suffix.length && host.slice(-suffix.length) === suffix) return true;
      return host === "localhost" || host === "127.0.0.1";
    }

    function onSpeak(data) {
      var text = typeof data.text === "string" ? data.text.slice(0, MAX_TEXT) : "";
      // A pair that the cut splits leaves its high half alone at the end: it cannot be spoken,
      // and the shell's JSON reader refuses the whole request for it.
      var last = text.charCodeAt(text.length - 1);
      if (last >= 0xd800 && last <= 0xdbff) text = text.slice(0, -1);
      text = text.trim();  // after the cut, as the pages expect
      if (text === "") return;
      var lang = typeof data.lang === "string" ? data.lang : "fa-IR";
      var rate = typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : 1.0;
      probe().then(function (ok) {
        if (ok) send("tts_speak", { text: text, lang: lang, rate: rate });
      }).then(ignore, ignore);
    }

    function onPing(ev) {
      var source = ev.source;
      var origin = ev.origin;
      probe().then(function (ok) {
        if (!ok) return;
        try {
          (source || window).postMessage({ type: "talvo.tts.pong" }, origin === "null" ? "*" : origin);
        } catch (e) {}
      }).then(ignore, ignore);
    }

    window.addEventListener("message", function (ev) {
      try {
        var data = ev.data;
        if (!data || typeof data.type !== "string" || data.type.indexOf(PREFIX) !== 0) return;
        if (!acceptedOrigin(ev.origin)) return;
        switch (data.type) {
          case "talvo.tts.speak":
            onSpeak(data);
            break;
          case "talvo.tts.stop":
            if (nativeTtsAvailable === true) send("tts_stop", {});
            break;
          case "talvo.tts.ping":
            onPing(ev);
            break;
          default:
            break;
        }
      } catch (e) {}
    });
  } catch (e) {}
})();

// Launcher guard: a top frame that strayed to the panel host's launcher (its entry page, or a
// page the entry page led to) goes back to the window's start address, a few times at most.
(function () {
  "use strict";
  try {
    if (window.__TV_SCOPE_GUARD__) return;
    window.__TV_SCOPE_GUARD__ = true;

    var URLCtor = window.URL;
    var KEEP_PARAMS = ["auth", "next", "redirect", "share", "talvo_sso", "signin", "login", "ticket"];
    var ENTRY_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
    var BOUNCE_KEY = "talvo.scope.bounce";
    var BOUNCE_LIMIT = 3;
    var BOUNCE_WINDOW_MS = 15000;
    var FALLBACK_LIMIT = 2;

    function isEntryPath(path) {
      return ENTRY_PATHS.indexOf(path) >= 0;
    }

    // An opaque origin ("null") is never the same as another one.
    function sameOrigin(a, b) {
      return a.origin !== "null" && a.origin === b.origin;
    }

    // The address to go back to, or "" to leave the window alone.
    function target(start, here, referrer) {
      var s, h;
      try {
        s = new URLCtor(String(start));
        h = new URLCtor(String(here));
      } catch (e) {
        return "";
      }
      if (!sameOrigin(s, h)) return "";
      var m = /^\/app\/([^\/]+)/.exec(s.pathname);
      if (!m) return "";
      var own = "/app/" + m[1];
      if (own === "/app/browser") return "";
      if (h.pathname === own || h.pathname.indexOf(own + "/") === 0) return "";
      for (var i = 0; i < KEEP_PARAMS.length; i++) {
        if (h.searchParams.has(KEEP_PARAMS[i])) return "";
      }
      if (isEntryPath(h.pathname)) return s.href;
      if (typeof referrer === "string" && referrer !== "") {
        var r = null;
        try {
          r = new URLCtor(referrer);
        } catch (e) {
          r = null;
        }
        if (r && sameOrigin(r, s) && isEntryPath(r.pathname)) return s.href;
      }
      return "";
    }

    window.__tvScopeTarget = target;

    if (window.top !== window.self) return;
    var start = window.__TV_PANEL_URL;
    if (typeof start !== "string" || start === "") return;
    var here = String(window.location.href);
    var referrer = "";
    try {
      referrer = String(document.referrer || "");
    } catch (e) {
      referrer = "";
    }
    var to = target(start, here, referrer);
    if (!to) return;

    var storageFailed = false;
    var storage = null;
    var now = Date.now();
    try {
      storage = window.sessionStorage;
      var raw = storage.getItem(BOUNCE_KEY);
      var count = 0;
      if (raw !== null) {
        var rec = JSON.parse(raw);
        if (rec && typeof rec === "object" && typeof rec.t === "number" && now - rec.t < BOUNCE_WINDOW_MS &&
            typeof rec.n === "number") {
          count = Math.trunc(rec.n);
        }
      }
      if (count >= BOUNCE_LIMIT) return;
      storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
    } catch (e) {
      storageFailed = true;
    }
    if (!storageFailed) {
      window.location.replace(to);
      return;
    }

    // No usable storage: the count travels in the address instead.
    var m = /[?&]tvb=(\d+)/.exec(here);
    var tvb = m ? parseInt(m[1], 10) : 0;
    if (tvb >= FALLBACK_LIMIT) return;
    var u = new URLCtor(to);
    u.searchParams.set("tvb", String(tvb + 1));
    // A record that could not be read would send every later stray here too, and a start
    // page that drops its query loses the address count: start the record afresh, counting
    // this return, so that the storage count holds from the next stray on.
    try {
      if (storage) storage.setItem(BOUNCE_KEY, JSON.stringify({ n: tvb + 1, t: now }));
    } catch (e) {
      try {
        if (storage) storage.removeItem(BOUNCE_KEY);
      } catch (e2) {}
    }
    window.location.replace(u.href);
  } catch (e) {}
})();
