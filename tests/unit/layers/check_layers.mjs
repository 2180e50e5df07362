// Checks that every include between the folders of src/ follows the layer
// order of src/layers.txt: a file may include its own folder, any folder of
// a lower layer and the folders named on its folder's line.
// Usage: node check_layers.mjs <source root>   (exit 1 and one line per
// wrong include when the order is broken)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

export function readLayers(text) {
  const modules = new Map();
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const [folder, layer, ...also] = line.split(/\s+/);
    if (!/^\d+$/.test(layer ?? '')) throw new Error(`layers: "${line}" has no layer number`);
    modules.set(folder, { layer: Number(layer), also: new Set(also) });
  }
  return modules;
}

const SOURCE = /\.(cpp|cc|hpp|h|inc)$/;
const INCLUDE = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;

function* sources(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (SOURCE.test(name)) yield path;
  }
}

// The wrong includes under `srcDir`, as "file:line: text" lines.
export function check(srcDir) {
  const modules = readLayers(readFileSync(join(srcDir, 'layers.txt'), 'utf8'));
  const problems = [];
  for (const file of sources(srcDir)) {
    const rel = relative(srcDir, file);
    const own = rel.split('/')[0];
    const from = modules.get(own);
    if (!rel.includes('/')) continue;
    if (!from) {
      problems.push(`src/${rel}: folder ${own} is not listed in src/layers.txt`);
      continue;
    }
    readFileSync(file, 'utf8').split('\n').forEach((text, i) => {
      const m = INCLUDE.exec(text);
      if (!m || !m[2].includes('/')) return;  // system header, or a file beside this one
      const target = m[2].split('/')[0];
      const to = modules.get(target);
      if (!to) {
        // <gtk/gtk.h> and the like are other projects' headers.
        if (m[1] === '"') problems.push(`src/${rel}:${i + 1}: includes ${m[2]} from folder ${target}, which is not listed in src/layers.txt`);
        return;
      }
      if (target === own || to.layer < from.layer || from.also.has(target)) return;
      problems.push(`src/${rel}:${i + 1}: ${own} (layer ${from.layer}) may not include ${m[2]} (${target}, layer ${to.layer})`);
    });
  }
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const problems = check(join(process.argv[2] ?? '.', 'src'));
  for (const p of problems) console.log(p);
  if (problems.length) {
    console.log(`include order: ${problems.length} include(s) against src/layers.txt`);
    process.exit(1);
  }
  console.log('include order: every include follows src/layers.txt');
}
