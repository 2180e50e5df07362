(function () {
  try {
    var SHOW_ONLY_WHEN_NAVIGATED = "@SHOW_ONLY@";
    var NAV_HOME_URL = "@HOME@";
    var NAV_TITLE = "@TITLE@";
    var NAV_BACKGROUND = "@BACKGROUND@";
    var NAV_HEIGHT = "@HEIGHT@";
    var SHOW_BACK = "@SHOW_BACK@";
    var BACK_ICON = "@ICON@";
    var ASSISTANT_HOSTS = "@ASSISTANT_HOSTS@";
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
