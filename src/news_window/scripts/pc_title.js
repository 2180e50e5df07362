
  function hidePcTitle() {
    var titles = document.querySelectorAll('.pc_title, .pc_title2');
    for (var i = 0; i < titles.length; i++) {
      var s = titles[i].style;
      s.setProperty('display', 'none', 'important');
      s.setProperty('visibility', 'hidden', 'important');
      s.setProperty('opacity', '0', 'important');
      s.setProperty('height', '0', 'important');
      s.setProperty('width', '0', 'important');
      s.setProperty('overflow', 'hidden', 'important');
    }
  }
  function relevant(records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === 'childList') return true;
      if (r.type === 'attributes' && (r.attributeName === 'class' || r.attributeName === 'style')) return true;
    }
    return false;
  }
  function makeStyle() {
    var style = document.createElement('style');
    style.id = 'hide-pc-title-style';
    style.textContent = '.pc_title, .pc_title2 { display: none !important; visibility: hidden !important; opacity: 0 !important; height: 0 !important; width: 0 !important; overflow: hidden !important; }';
    return style;
  }
