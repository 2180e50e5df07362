
  try {
    if (!document.getElementById('hide-pc-title-style')) {
      var style = makeStyle();
      if (document.head) document.head.insertBefore(style, document.head.firstChild);
    }
    hidePcTitle();
  } catch (e) {}
