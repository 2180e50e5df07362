(function () {
  var LOGIN_HOST = "@LOGIN_HOST@";
  var HOSTS = "@HOSTS@";
  var BACK_ICON = "@BACK_ICON@";

  try {
    var host = window.location.hostname;
    var isWindows = /Windows/i.test(navigator.userAgent);
    var INSET = '20px';
    var BACK_TOP = isWindows ? '10px' : '30px';
    var isLogin = host === LOGIN_HOST;

    function addDragRegion() {
      if (!document.body || document.getElementById('qelt-kerno-drag-region')) return;
      var strip = document.createElement('div');
      strip.id = 'qelt-kerno-drag-region';
      strip.setAttribute('aria-hidden', 'true');
      strip.setAttribute('data-qelt-traffic-bump', '1');
      strip.style.cssText = 'position:fixed;top:0;left:0;right:0;height:36px;z-index:2147483646;' +
        'background:transparent;cursor:default;user-select:none;-webkit-user-select:none;';
      strip.addEventListener('mousedown', function (e) {
        if (e.button !== 0) return;
        window.location.href = 'myapp://startDragging?ts=' + Date.now();
      });
      document.body.appendChild(strip);
    }

    if (isLogin) {
      if (document.body) addDragRegion();
      else document.addEventListener('DOMContentLoaded', addDragRegion, { once: true });
    }

    if (HOSTS.indexOf(host) === -1) return;

    function injectStyle() {
      var style = document.getElementById('qelt-kerno-traffic-light-spacer');
      if (!style) {
        style = document.createElement('style');
        style.id = 'qelt-kerno-traffic-light-spacer';
      }
      var css = 'html,body{box-sizing:border-box;}html body{padding-top:20px !important;}';
      if (isLogin) {
        if (!/^\/h5\/risk(\/|$)/.test(window.location.pathname)) {
          css += 'html{height:100%;}';
          css += 'body{min-height:100vh;display:flex !important;flex-direction:column !important;' +
            'justify-content:center !important;padding-bottom:25vh !important;}';
          css += 'html,body{overflow:hidden !important;}';
          if (!isWindows) css += '.policy_tip-checkbox{margin-top:3.5px !important;}';
        }
        css += '#header{z-index:2147483647 !important;}';
        css += '.iconapp.icon-goback{top:' + BACK_TOP + ' !important;z-index:2147483647 !important;}';
      }
      if (style.textContent !== css) style.textContent = css;
      var parent = document.head || document.documentElement;
      if (parent && parent.lastElementChild !== style) parent.appendChild(style);
    }

    function bumpTopLayer() {
      var all = document.querySelectorAll('*');
      for (var i = 0; i < all.length; i++) {
        var el = all[i];
        if (el.getAttribute('data-qelt-traffic-bump') === '1') continue;
        var cs = window.getComputedStyle(el);
        if (cs.position !== 'fixed' && cs.position !== 'sticky') continue;
        if (cs.top === 'auto') continue;
        var top = parseFloat(cs.top);
        if (isNaN(top) || top > 2) continue;
        el.setAttribute('data-qelt-traffic-bump', '1');
        el.style.setProperty('top', INSET, 'important');
      }
    }

    function rewriteLinks() {
      var links = document.querySelectorAll('a[target="_blank"]');
      for (var i = 0; i < links.length; i++) {
        var a = links[i];
        if (a.getAttribute('data-qelt-anchor-rewritten') === '1') continue;
        a.setAttribute('data-qelt-anchor-rewritten', '1');
        a.setAttribute('target', '_self');
      }
    }

    function goBack() {
      try {
        if (history.length > 1) history.back();
        else window.close();
      } catch (e) {}
    }

    function addBackButton() {
      if (isLogin || !document.body || document.getElementById('qelt-kerno-back-btn')) return;
      var btn = document.createElement('span');
      btn.id = 'qelt-kerno-back-btn';
      btn.setAttribute('data-v-36e08754', '');
      btn.setAttribute('tabindex', '0');
      btn.setAttribute('role', 'button');
      btn.setAttribute('aria-label', '返回');
      btn.setAttribute('data-qelt-traffic-bump', '1');
      btn.className = 'iconapp icon-goback';
      btn.style.cssText = 'position:fixed;top:' + BACK_TOP + ';left:32px;width:24px;height:24px;' +
        'overflow:hidden;background-repeat:no-repeat;background-size:100% auto;' +
        'background-image:url("' + BACK_ICON + '");z-index:2147483647;cursor:pointer;';
      btn.addEventListener('click', function (e) {
        e.preventDefault();
        e.stopPropagation();
        goBack();
      });
      btn.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ' || e.keyCode === 13 || e.keyCode === 32) {
          e.preventDefault();
          goBack();
        }
      });
      document.body.appendChild(btn);
    }

    function run() {
      injectStyle();
      bumpTopLayer();
      rewriteLinks();
      if (isLogin) addDragRegion();
      addBackButton();
    }

    document.addEventListener('click', function (e) {
      var node = e.target;
      while (node && node.nodeType === 1 && node.tagName !== 'A') node = node.parentElement;
      if (node && node.tagName === 'A' && node.getAttribute('target') === '_blank') {
        node.setAttribute('target', '_self');
      }
    }, true);

    window.open = function (url) {
      if (url) window.location.href = url;
      return window;
    };

    function onReady() {
      run();
      bumpTopLayer();
      [0, 200, 600, 1500].forEach(function (ms) { setTimeout(bumpTopLayer, ms); });
      var pending = null;
      var observer = new MutationObserver(function () {
        if (pending !== null) clearTimeout(pending);
        pending = setTimeout(function () { pending = null; run(); }, 80);
      });
      observer.observe(document.documentElement, { childList: true, subtree: true });
      setTimeout(function () { observer.disconnect(); }, 3000);
    }

    injectStyle();
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', onReady, { once: true });
    } else {
      onReady();
    }
  } catch (e) {}
})();
