(function () {
  if (window.__KERNO__) return;
  var KEY = "@KEY@";
  var post = "@POST@";
  var newId = function () {
    var a = new Uint32Array(1);
    for (;;) {
      window.crypto.getRandomValues(a);
      if (a[0] !== 0 && !Object.prototype.hasOwnProperty.call(window, "_" + a[0])) return a[0];
    }
  };
  var invoke = function (cmd, args) {
    return new Promise(function (resolve, reject) {
      var ok = newId();
      var err = newId();
      while (err === ok) err = newId();
      var done = function () { delete window["_" + ok]; delete window["_" + err]; };
      Object.defineProperty(window, "_" + ok, { configurable: true, writable: false,
        value: function (v) { done(); resolve(v); } });
      Object.defineProperty(window, "_" + err, { configurable: true, writable: false,
        value: function (v) { done(); reject(v); } });
      var msg = { cmd: cmd, callback: ok, error: err, __invokeKey: KEY };
      if (args && typeof args === "object" && !Array.isArray(args)) {
        Object.keys(args).forEach(function (k) {
          if (k !== "cmd" && k !== "callback" && k !== "error" && k !== "__invokeKey") msg[k] = args[k];
        });
      }
      try { post(JSON.stringify(msg)); } catch (e) { done(); reject(String(e)); }
    });
  };
  var listeners = {};
  var nextListener = 1;
  var listen = function (event, handler, options) {
    var id = nextListener++;
    var source = options && typeof options.source === "string" ? options.source : undefined;
    listeners[id] = { event: String(event), handler: handler, source: source };
    return id;
  };
  var unlisten = function (id) { delete listeners[id]; };
  var dispatch = function (e) {
    var name = e && e.name;
    var source = e && typeof e.source === "string" ? e.source : undefined;
    Object.keys(listeners).forEach(function (id) {
      var l = listeners[id];
      if (!l || l.event !== name) return;
      if (l.source !== undefined && source !== undefined && l.source !== source) return;
      try { l.handler({ event: name, payload: e.payload, source: source === undefined ? null : source }); }
      catch (err) { console.error(err); }
    });
    try { window.dispatchEvent(new CustomEvent("kerno:" + name, { detail: e.payload })); }
    catch (err) { console.error(err); }
  };
  var api = {
    invoke: invoke,
    listen: listen,
    unlisten: unlisten,
    emit: function (event, payload) {
      return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
    },
    __dispatch: dispatch
  };
  Object.freeze(api);
  Object.defineProperty(window, "__KERNO__", { value: api, writable: false, configurable: false });
  // Drag regions: a main-button press on an element that itself carries
  // data-kerno-drag-region moves the window. Ancestors do not count, so a
  // page marks exactly the elements that drag.
  // Custom-scheme requests carry their initiator's origin in the Referer,
  // which the shell checks; without this policy an https page sends none.
  try {
    var policy = document.createElement("meta");
    policy.name = "referrer";
    policy.content = "origin-when-cross-origin";
    (document.head || document.documentElement).appendChild(policy);
  } catch (e) {}
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || typeof t.hasAttribute !== "function" || !t.hasAttribute("data-kerno-drag-region")) return;
    invoke("plugin:window|start_dragging").catch(function (err) { console.error(err); });
  }, true);
})();
