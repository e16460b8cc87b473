import { fileURLToPath } from 'node:url'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vite'

// The pages run under a content-security policy without 'unsafe-eval': Vue's
// templates are compiled here (runtime-only Vue) and the catalogues are
// precompiled, so the bundle carries no template or message compiler.
export default defineConfig({
  plugins: [
    vue(),
    VueI18nPlugin({
      include: [fileURLToPath(new URL('./src/locales/**', import.meta.url))],
      runtimeOnly: true,
      dropMessageCompiler: true,
      compositionOnly: true,
      strictMessage: true,
      escapeHtml: false,
    }),
  ],
  // The development build of the agent loads the page from this port.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Icons up to 4 KiB are inlined into the script as data URLs; larger ones
    // stay files of their own under assets/.
    assetsInlineLimit: 4096,
    // One entry and no dynamic import: nothing to preload, and no polyfill.
    modulePreload: false,
    sourcemap: false,
  },
})
