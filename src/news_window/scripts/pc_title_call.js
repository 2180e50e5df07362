
  try {
    hidePcTitle();
  } catch (e) {}
