import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The shell serves the built pages itself and fills the nonce placeholders per
// answer; the module script gets the script placeholder here so that both are
// present in the built start page.
function kernoNonces() {
  return {
    name: 'kerno-nonces',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        return html.replace(/<script(?![^>]*\bnonce=)/g, '<script nonce="__KERNO_SCRIPT_NONCE__"')
      },
    },
  }
}

export default defineConfig({
  plugins: [vue(), kernoNonces()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Each route's page is its own chunk with its own style sheet; the shell
    // embeds every file of the output.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The price card's chunk carries the chart library.
    chunkSizeWarningLimit: 1000,
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
