
  requestAnimationFrame(function () {
    try {
      if (document.getElementById('hide-pc-title-style')) return;

      var style = makeStyle();
      if (document.head) {
        document.head.insertBefore(style, document.head.firstChild);
      } else {
        document.addEventListener('DOMContentLoaded', function () {
          if (!document.getElementById('hide-pc-title-style') && document.head) {
            document.head.insertBefore(style, document.head.firstChild);
          }
        }, { once: true });
      }
      hidePcTitle();
      var observer = new MutationObserver(function (records) {
        if (relevant(records)) hidePcTitle();
      });
      var options = { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] };
      if (document.body) {
        observer.observe(document.body, options);
      } else {
        document.addEventListener('DOMContentLoaded', function () {
          hidePcTitle();
          if (document.body) observer.observe(document.body, options);
        }, { once: true });
      }
    } catch (e) {}
  });
