(function () {
  try {
    if (window.location.hostname !== "@HOST@") return;
    if (window.__QELT_PC_H5_ADAPTER_CHILD_LOADED__) return;
    window.__QELT_PC_H5_ADAPTER_CHILD_LOADED__ = true;
    var script = document.createElement('script');
    script.src = "@SRC@";
    script.async = false;
    (document.head || document.documentElement).appendChild(script);
  } catch (e) {}
})();
