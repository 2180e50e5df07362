// The include-order check on small source trees: which includes it lets
// through and which it reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check } from './check_layers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// The project's own layer table, so the cases follow it as it grows.
const layers = readFileSync(join(here, '../../../src/layers.txt'), 'utf8');

function treeWith(files, table = layers) {
  const root = mkdtempSync(join(tmpdir(), 'layers-'));
  writeFileSync(join(root, 'layers.txt'), table);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(join(root, dirname(path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

const cases = [
  // [what, file, include, reported]
  ['a feature uses the window manager', 'updater/updater.cpp', '"window_manager/base.hpp"', false],
  ['a news window builds on the web window', 'news_window/news.cpp', '"web_window/web_window.hpp"', false],
  ['the web window reaches into the news window', 'web_window/web.cpp', '"news_window/news.hpp"', true],
  ['two plain features', 'notify/notify.cpp', '"tray_manager/tray.hpp"', true],
  ['the window manager includes a feature', 'window_manager/router.cpp', '"web_window/web_window.hpp"', true],
  ['the window manager includes the entry', 'window_manager/router.cpp', '"program/app_state.hpp"', true],
  ['configuration includes the entry', 'config/settings.hpp', '"program/startup/env_config.hpp"', true],
  ['crash log uses the report queue', 'crash_report/crash.cpp', '"zmr_report/zmr_report.hpp"', false],
  ['report queue uses the crash log', 'zmr_report/queue.cpp', '"crash_report/crash_report.hpp"', true],
  ['the shell includes configuration', 'kerno/gtk/backend.cpp', '"config/config.hpp"', true],
  ['support includes the shell', 'support/json.cpp', '"kerno/app.hpp"', true],
  ['the entry uses everything below', 'program/bridge/proxy.cpp', '"kerno/app.hpp"', false],
  ['an own sub-folder', 'program/startup/setup.cpp', '"program/bridge/commands.hpp"', false],
  ['a file beside it', 'program/startup/tray_icon.cpp', '"default_tray_icon.inc"', false],
  ['another project in angle brackets', 'kerno/gtk/backend.cpp', '<gtk/gtk.h>', false],
  ['the entry in angle brackets', 'window_manager/main_window.cpp', '<program/app_state.hpp>', true],
  ['an unlisted folder is included', 'program/startup/main.cpp', '"mystery/thing.hpp"', true],
  ['an include behind spaces', 'support/url.cpp', '  #  include "window_manager/base.hpp"', true],
];

for (const [what, file, include, reported] of cases) {
  test(what, () => {
    const line = include.includes('include') ? include : `#include ${include}`;
    const root = treeWith({ [file]: `// a file\n${line}\n` });
    try {
      const problems = check(root);
      assert.equal(problems.length, reported ? 1 : 0, problems.join('\n'));
      if (reported) assert.match(problems[0], new RegExp(`^src/${file}:2: `));
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
}

test('a file in a folder missing from the table is reported', () => {
  const root = treeWith({ 'stray/x.cpp': '#include "support/json.hpp"\n' });
  try {
    assert.deepEqual(check(root), ['src/stray/x.cpp: folder stray is not listed in src/layers.txt']);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a new feature folder is one line of the table', () => {
  const files = { 'price_card/card.cpp': '#include "web_window/web_window.hpp"\n#include "window_manager/base.hpp"\n' };
  const without = treeWith(files);
  const with1 = treeWith(files, layers + 'price_card 4 web_window\n');
  try {
    assert.equal(check(without).length, 1);
    assert.deepEqual(check(with1), []);
  } finally {
    rmSync(without, { recursive: true, force: true });
    rmSync(with1, { recursive: true, force: true });
  }
});

test('a table line without a layer number is refused', () => {
  const root = treeWith({}, 'support 0\nkerno\n');
  try {
    assert.throws(() => check(root), /"kerno" has no layer number/);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
