
  try {
    hidePcTitle();
    if (document.body) {
      new MutationObserver(function (records) {
        if (relevant(records)) hidePcTitle();
      }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style'] });
    }
    window.addEventListener('load', hidePcTitle, { once: true });
  } catch (e) {}
