(function () {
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
