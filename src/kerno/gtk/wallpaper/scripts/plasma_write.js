var wanted = "@WANTED@", ds = desktops();
for (var i = 0; i < ds.length; ++i) {
  var d = ds[i], w = wanted[String(d.id)] || wanted["*"];
  if (!w) continue;
  d.wallpaperPlugin = w[0];
  if (w[1] === null) continue;
  d.currentConfigGroup = ["Wallpaper", "org.kde.image", "General"];
  d.writeConfig("Image", w[1]);
}
