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
    // One bundle and one style sheet, as the shell embeds them.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
