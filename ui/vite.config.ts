import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'

const localesDir = fileURLToPath(new URL('./src/locales/**', import.meta.url))

// The page is embedded in the desktop shell and served from a custom scheme
// (app://localhost/), so every URL in index.html is root-absolute and the build
// yields exactly one HTML document, one script bundle and one style sheet.
export default defineConfig({
  base: '/',
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  plugins: [
    vue(),
    VueI18nPlugin({
      // Catalogues are compiled at build time: the page never generates code at run time.
      include: [localesDir],
      runtimeOnly: true,
      compositionOnly: true,
      fullInstall: false,
      strictMessage: true,
      escapeHtml: false,
    }),
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2020',
    rolldownOptions: {
      output: {
        // One chunk: everything the page needs in a single content-hashed bundle.
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
})
