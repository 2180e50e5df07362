#include "web_window/page_scripts.hpp"

#include <map>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "support/json.hpp"

namespace marovia::web_window {
namespace {

// Fills the @NAME@ placeholders of `text` in one pass over the template, so
// that a value can never be taken for another placeholder.
std::string fill(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find('@', i);
    if (open == std::string_view::npos) break;
    auto close = text.find('@', open + 1);
    if (close == std::string_view::npos) break;
    auto it = values.find(text.substr(open + 1, close - open - 1));
    if (it == values.end()) {
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    out.append(text.substr(i, open - i));
    out.append(it->second);
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

// The bar's script. Placeholders (@NAME@) are replaced with JS literals.
constexpr const char* kNavBarScript = R"JS((function () {
  try {
    var SHOW_ONLY_WHEN_NAVIGATED = @SHOW_ONLY@;
    var NAV_HOME_URL = @HOME@;
    var NAV_TITLE = @TITLE@;
    var NAV_BACKGROUND = @BACKGROUND@;
    var NAV_HEIGHT = @HEIGHT@;
    var SHOW_BACK = @SHOW_BACK@;
    var BACK_ICON = @ICON@;
    var ASSISTANT_HOSTS = @ASSISTANT_HOSTS@;
    console.log('[Kerno Nav] 初始化导航栏脚本...');

    function normalize(address) {
      try {
        var u = new URL(address);
        return (u.origin + u.pathname).replace(/\/+$/, '');
      } catch (e) {
        return address;
      }
    }
    function overlayDepth() {
      try {
        var o = window.__qeltSubpageOverlay;
        return o && typeof o.depth === 'function' ? o.depth() : 0;
      } catch (e) {
        return 0;
      }
    }
    window.__kernoNavIsAtHome = function () {
      if (overlayDepth() > 0) return false;
      var current = normalize(window.location.href);
      if (NAV_HOME_URL !== null) return current === normalize(NAV_HOME_URL);
      try {
        var stored = window.sessionStorage.getItem('kernoNavHomeUrl');
        if (stored === null) {
          window.sessionStorage.setItem('kernoNavHomeUrl', current);
          stored = current;
        }
        return current === stored;
      } catch (e) {
        return true;
      }
    };
    window.__kernoNavIsAtHome();

    function isAssistantPage() {
      try {
        return ASSISTANT_HOSTS.indexOf(window.location.hostname) >= 0 &&
          window.location.pathname.indexOf('/setting/searchh5/pageSearchAI') >= 0;
      } catch (e) {
        return false;
      }
    }

    var STYLE = [
      '#kerno-nav-bar { position: fixed !important; top: 0 !important; left: 0 !important; right: 0 !important;' +
        ' height: ' + NAV_HEIGHT + 'px !important; background: ' + NAV_BACKGROUND + ' !important;' +
        ' border-bottom: 1px solid rgba(0, 0, 0, 0.1) !important; display: flex !important;' +
        ' align-items: center !important; justify-content: center !important; padding: 0 !important;' +
        ' z-index: 2147483647 !important; -webkit-app-region: drag !important;' +
        ' box-shadow: 0 2px 8px rgba(0, 0, 0, 0.05) !important;' +
        ' font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif !important;' +
        ' transition: opacity 0.3s ease, transform 0.3s ease !important; }',
      '#kerno-nav-bar.nav-hidden { opacity: 0 !important; transform: translateY(-100%) !important; pointer-events: none !important; }',
      'body { padding-top: ' + NAV_HEIGHT + 'px !important; }',
      'body.nav-hidden { padding-top: 0 !important; }',
      '#kerno-nav-left { position: absolute !important; left: 0 !important; top: 0 !important; bottom: 0 !important;' +
        ' display: flex !important; align-items: center !important; padding: 0 12px !important; }',
      '#kerno-nav-center { flex: 1 !important; display: flex !important; align-items: center !important;' +
        ' justify-content: center !important; padding: 0 60px !important; min-width: 0 !important; }',
      '#kerno-nav-title { font-size: 16px !important; font-weight: 600 !important; color: #000 !important;' +
        ' text-align: center !important; white-space: nowrap !important; overflow: hidden !important;' +
        ' text-overflow: ellipsis !important; line-height: 1.4 !important; }',
      '#nav-back { -webkit-app-region: no-drag !important; width: 36px !important; height: 36px !important;' +
        ' border-radius: 50% !important; background: transparent !important; border: none !important;' +
        ' cursor: pointer !important; display: flex !important; align-items: center !important;' +
        ' justify-content: center !important; padding: 0 !important; }',
      '#nav-back img { width: 24px !important; height: 24px !important; }',
      '#nav-back:hover { background: rgba(0, 0, 0, 0.05) !important; }',
      '#nav-back:active { background: rgba(0, 0, 0, 0.1) !important; }',
      '#nav-back:disabled { opacity: 0.3 !important; cursor: not-allowed !important; }'
    ].join('\n');

    var bar = null;
    var adjustPending = false;

    // Headers moved below the bar go back where they were.
    function restoreFixedHeaders() {
      try {
        var moved = document.querySelectorAll('[data-kerno-adjusted="true"]');
        for (var i = 0; i < moved.length; i++) {
          var el = moved[i];
          el.style.top = el.dataset.originalTop || '';
          delete el.dataset.kernoAdjusted;
          delete el.dataset.originalTop;
        }
      } catch (e) {}
    }
    function setHidden(hidden) {
      if (!bar) return;
      if (hidden) {
        bar.classList.add('nav-hidden');
        if (document.body) document.body.classList.add('nav-hidden');
        restoreFixedHeaders();
      } else {
        bar.classList.remove('nav-hidden');
        if (document.body) document.body.classList.remove('nav-hidden');
      }
    }
    function adjustOriginalFixedHeaders() {
      try {
        if (!bar || bar.classList.contains('nav-hidden')) return;
        var candidates = document.querySelectorAll('div, header, nav');
        for (var i = 0; i < candidates.length; i++) {
          var el = candidates[i];
          if (el === bar || el.id === 'kerno-nav-spacer' || bar.contains(el)) continue;
          if (el.dataset.kernoAdjusted === 'true') continue;
          var cs = window.getComputedStyle(el);
          if (cs.position === 'fixed' && (cs.top === '0px' || cs.top === '0')) {
            el.dataset.kernoAdjusted = 'true';
            el.dataset.originalTop = cs.top;
            el.style.top = NAV_HEIGHT + 'px';
          }
        }
      } catch (e) {}
    }
    // Busy pages change all the time: one pending run covers a burst.
    function adjustSoon(delay) {
      if (adjustPending) return;
      adjustPending = true;
      setTimeout(function () {
        adjustPending = false;
        adjustOriginalFixedHeaders();
      }, delay);
    }
    function updateNavButtons() {
      try {
        adjustSoon(200);
        var back = document.getElementById('nav-back');
        if (back) back.disabled = window.history.length <= 1 && overlayDepth() === 0;
        if (isAssistantPage()) {
          setHidden(true);
          return;
        }
        if (SHOW_ONLY_WHEN_NAVIGATED) setHidden(window.__kernoNavIsAtHome());
      } catch (e) {}
    }

    function initNavBar() {
      try {
        var old = document.getElementById('kerno-nav-bar');
        if (old && old.parentNode) old.parentNode.removeChild(old);
        var style = document.getElementById('kerno-nav-style');
        if (!style) {
          style = document.createElement('style');
          style.id = 'kerno-nav-style';
          (document.head || document.documentElement).appendChild(style);
        }
        style.textContent = STYLE;

        bar = document.createElement('div');
        bar.id = 'kerno-nav-bar';
        var left = document.createElement('div');
        left.id = 'kerno-nav-left';
        if (SHOW_BACK) {
          var button = document.createElement('button');
          button.id = 'nav-back';
          button.title = '返回';
          var img = document.createElement('img');
          img.src = BACK_ICON;
          img.alt = '返回';
          button.appendChild(img);
          left.appendChild(button);
        }
        bar.appendChild(left);
        var center = document.createElement('div');
        center.id = 'kerno-nav-center';
        if (NAV_TITLE) {
          var title = document.createElement('div');
          title.id = 'kerno-nav-title';
          title.textContent = NAV_TITLE;
          center.appendChild(title);
        }
        bar.appendChild(center);

        if (isAssistantPage() || (SHOW_ONLY_WHEN_NAVIGATED && window.__kernoNavIsAtHome())) {
          bar.classList.add('nav-hidden');
          if (document.body) document.body.classList.add('nav-hidden');
        }
        if (!document.body) {
          console.error('[Kerno Nav] 页面没有 body，导航栏未插入');
          return;
        }
        document.body.insertBefore(bar, document.body.firstChild);

        if (SHOW_BACK) {
          document.getElementById('nav-back').addEventListener('click', function (event) {
            event.stopPropagation();
            var overlay = window.__qeltSubpageOverlay;
            if (overlay && overlayDepth() > 0) overlay.pop();
            else window.history.back();
          });
        }

        adjustOriginalFixedHeaders();
        new MutationObserver(function () {
          adjustSoon(100);
        }).observe(document.body, { childList: true, subtree: true });

        window.__kernoNavUpdate = updateNavButtons;
        window.addEventListener('popstate', updateNavButtons);
        ['pushState', 'replaceState'].forEach(function (name) {
          var original = window.history[name];
          window.history[name] = function () {
            var result = original.apply(this, arguments);
            setTimeout(updateNavButtons, 100);
            return result;
          };
        });
        updateNavButtons();
        console.log('[Kerno Nav] 导航栏已插入');
      } catch (e) {
        console.error('[Kerno Nav] 导航栏初始化失败', e);
      }
    }

    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', function () {
        setTimeout(initNavBar, 10);
      });
    } else {
      setTimeout(initNavBar, 10);
    }
  } catch (e) {}
})();
)JS";

constexpr const char* kAdapterLoaderScript = R"JS((function () {
  try {
    if (window.location.hostname !== @HOST@) return;
    if (window.__QELT_PC_H5_ADAPTER_CHILD_LOADED__) return;
    window.__QELT_PC_H5_ADAPTER_CHILD_LOADED__ = true;
    var script = document.createElement('script');
    script.src = @SRC@;
    script.async = false;
    (document.head || document.documentElement).appendChild(script);
  } catch (e) {}
})();
)JS";

constexpr const char* kOverlayScript = R"JS((function () {
  try {
    if (window.__qeltSubpageOverlay) return;
    var stack = [];
    function refreshBar() {
      try {
        if (typeof window.__kernoNavUpdate === 'function') window.__kernoNavUpdate();
        else window.dispatchEvent(new PopStateEvent('popstate'));
      } catch (e) {}
    }
    window.__qeltSubpageOverlay = {
      depth: function () {
        return stack.length;
      },
      open: function (address) {
        try {
          if (!address) return;
          var bar = document.getElementById('kerno-nav-bar');
          var height = bar ? bar.offsetHeight : 0;
          var offset = height > 0 ? height : 44;
          var frame = document.createElement('iframe');
          frame.setAttribute('data-qelt-subpage-overlay', String(stack.length));
          frame.src = address;
          frame.style.cssText =
            'position: fixed !important; left: 0 !important; right: 0 !important; bottom: 0 !important;' +
            ' top: ' + offset + 'px !important; width: 100% !important;' +
            ' height: calc(100% - ' + offset + 'px) !important; border: none !important;' +
            ' background: #fff !important; z-index: 2147483646 !important;';
          if (document.body) {
            document.body.appendChild(frame);
          } else {
            document.addEventListener('DOMContentLoaded', function () {
              if (!frame.__qeltPopped && document.body) document.body.appendChild(frame);
            }, { once: true });
          }
          stack.push(frame);
          refreshBar();
        } catch (e) {}
      },
      pop: function () {
        try {
          var frame = stack.pop();
          if (!frame) return;
          frame.__qeltPopped = true;
          if (frame.parentNode) frame.parentNode.removeChild(frame);
          refreshBar();
        } catch (e) {}
      }
    };
  } catch (e) {}
})();
)JS";

}  // namespace

std::string build_nav_bar_script(const NavBarConfig& config) {
  support::json hosts = support::json::array();
  for (auto host : config::settings::kAssistantHosts) hosts.push_back(std::string(host));
  return fill(kNavBarScript, {{"SHOW_ONLY", config.show_only_when_navigated ? "true" : "false"},
                              {"HOME", config.home_url ? support::js_literal(*config.home_url) : "null"},
                              {"TITLE", support::js_literal(config.title)},
                              {"BACKGROUND", support::js_literal(config.background)},
                              {"HEIGHT", std::to_string(config.height)},
                              {"SHOW_BACK", config.show_back ? "true" : "false"},
                              {"ICON", support::js_literal(config::settings::kBackIconDataUrl)},
                              {"ASSISTANT_HOSTS", support::js_literal(hosts)}});
}

std::string standard_nav_bar_script(const std::string& title, const std::string& home_url) {
  NavBarConfig config;
  config.title = title;
  config.background = kNavBarBackground;
  config.home_url = home_url;
  config.height = 44;
  config.show_back = true;
  config.show_only_when_navigated = true;
  return build_nav_bar_script(config);
}

std::optional<std::string> build_adapter_loader_script(const std::string& key, const std::string& adapter_script_url) {
  if (key != "ferrow") return std::nullopt;
  return fill(kAdapterLoaderScript, {{"HOST", support::js_literal(config::settings::kAdapterHost)},
                                     {"SRC", support::js_literal(adapter_script_url)}});
}

const std::string& subpage_overlay_script() {
  static const std::string script = kOverlayScript;
  return script;
}

bool subpage_overlay_target(const support::Url& address, const std::string& home_host) {
  if (address.scheme() != "http" && address.scheme() != "https") return false;
  const std::string host = address.hostname();
  if (host.empty() || host == home_host) return false;
  for (auto login : config::settings::kChildLoginHosts) {
    if (host == login) return false;
  }
  return true;
}

bool open_in_subpage_overlay(const std::string& address, const std::string& home_host,
                             const kerno::WeakApp& app, const std::string& label) {
  auto parsed = support::Url::parse(address);
  if (!parsed || !subpage_overlay_target(*parsed, home_host)) return true;
  auto alive = app.lock();
  if (!alive) return true;
  const std::string script =
      "window.__qeltSubpageOverlay && window.__qeltSubpageOverlay.open(" + support::js_literal(parsed->href()) + ");";
  eval_script_task(*alive, label, script);
  return false;
}

void eval_script_task(const kerno::App& app, const std::string& label, const std::string& script) {
  app.spawn("eval_script_task", [weak = app.downgrade(), label, script] {
    auto alive = weak.lock();
    if (!alive) return;
    if (auto window = alive->window(label)) (void)window->eval(script);
  });
}

}  // namespace marovia::web_window
