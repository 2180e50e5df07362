// The linter's one configuration, run from the repository's root (npm run
// lint): the front end and its tests, the node scripts of the tests and the
// benches, and the scripts the shell injects into pages. A short rule set
// that finds faults: eslint's recommended rules and the Vue plugin's
// essential ones.
import js from '@eslint/js'
import vue from 'eslint-plugin-vue'
import globals from 'globals'

// The page scripts reach the page as they are: plain scripts, no modules.
const pageScript = { sourceType: 'script', ecmaVersion: 2020, globals: globals.browser }

export default [
  { ignores: ['build*/**', 'web/dist/**', 'web/fallback/**'] },
  js.configs.recommended,
  ...vue.configs['flat/essential'],
  // The pages are named by their route (Wallpaper, Updater): a style rule.
  { rules: { 'vue/multi-word-component-names': 'off' } },
  { files: ['web/src/**'], languageOptions: { globals: globals.browser } },
  { files: ['web/tests/**', 'bench/**', 'tests/**', 'web/*.js'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  { files: ['tests/fixtures/**/*.js'], languageOptions: { sourceType: 'commonjs' } },
  {
    files: ['src/**/scripts/*.js'],
    languageOptions: pageScript,
    // A template's "@NAME@" strings stand for the values the shell fills in.
    // Page scripts swallow the page's errors on purpose: a fault in them must
    // not break the page.
    rules: {
      'no-unused-vars': ['error', { vars: 'local', caughtErrors: 'none' }],
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
  // The title scripts of the news window run after the shared functions of
  // pc_title.js, in one function.
  {
    files: ['src/news_window/scripts/pc_title_*.js'],
    languageOptions: { globals: { hidePcTitle: 'readonly', makeStyle: 'readonly', relevant: 'readonly' } },
  },
  // Plasma's desktop scripting: desktops() and print() of its script engine.
  {
    files: ['src/kerno/gtk/wallpaper/scripts/*.js'],
    languageOptions: { globals: { desktops: 'readonly', print: 'readonly' } },
  },
]
