var ds = desktops(), out = [];
for (var i = 0; i < ds.length; ++i) {
  var d = ds[i];
  d.currentConfigGroup = ["Wallpaper", "org.kde.image", "General"];
  out.push({id: String(d.id), plugin: String(d.wallpaperPlugin), image: String(d.readConfig("Image", ""))});
}
print(JSON.stringify(out));
