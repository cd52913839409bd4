import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'

const localesDir = fileURLToPath(new URL('./src/locales/**', import.meta.url))

/** The languages of src/i18n (kept in step by the end-to-end tests of the start screen). */
const START_LOCALES = ['fr', 'en', 'de', 'nl', 'es', 'pt', 'it']

/**
 * A script for the end of index.html's body: the start screen's texts (its
 * data-text elements) in the language chosen in the page, which the shell
 * keeps and hands over before any script runs (window.__velmoranStart), else
 * in the web view's language (English when the page has no catalogue for
 * it), taken from the catalogues when the page is built. Local storage is not
 * read here: its first read waits for the storage to open and held the first
 * frame back by a tenth of a second or more.
 */
function startScreenTexts(): string {
  const table: Record<string, Record<string, string>> = {}
  for (const code of START_LOCALES) {
    const m = JSON.parse(readFileSync(new URL(`./src/locales/${code}.json`, import.meta.url), 'utf8'))
    table[code] = {
      'fileSelector.dragDrop': m.fileSelector.dragDrop,
      'fileSelector.or': m.fileSelector.or,
      'fileSelector.browseFiles': m.fileSelector.browseFiles,
      'fileSelector.supportedFormats': m.fileSelector.supportedFormats,
      footer: `${m.app.name} ${m.app.version.replace('{version}', '...')}`,
      language: m.languages[code],
      label: `${m.app.language} ${m.languages[code]}`,
    }
  }
  const json = JSON.stringify(table).replace(/</g, '\\u003c')
  return (
    '<script>(function () { var t = ' + json + ';' +
    ' var k = window.__velmoranStart && window.__velmoranStart.locale;' +
    ' var l = (typeof k === "string" && k ? k : navigator.language || "").toLowerCase().split("-")[0];' +
    ' if (l === "en" || !Object.prototype.hasOwnProperty.call(t, l)) return;' +
    ' var s = t[l]; document.documentElement.lang = l;' +
    ' document.querySelectorAll("[data-text]").forEach(function (e) { e.textContent = s[e.getAttribute("data-text")];' +
    ' if (e.hasAttribute("lang")) e.setAttribute("lang", l) });' +
    ' document.querySelectorAll("[data-label]").forEach(function (e) { e.setAttribute("aria-label", s.label) })' +
    ' })()</script>\n  '
  )
}

/**
 * The window's first frame needs nothing but index.html: the style sheet is
 * inlined (a linked one holds the first paint until it has been fetched), and
 * the script bundle is asked for only once the start screen drawn by the
 * static markup has been painted, so that parsing and running it never delay
 * that frame. A hidden page paints nothing, so it asks at once.
 */
export function paintFirst(): Plugin {
  return {
    name: 'velmoran-paint-first',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        const bundle = context.bundle ?? {}
        for (const [fileName, output] of Object.entries(bundle)) {
          if (output.type !== 'asset' || !fileName.endsWith('.css')) continue
          const link = new RegExp(`<link rel="stylesheet"[^>]*href="/${fileName}"[^>]*>`)
          if (!link.test(html)) throw new Error(`paint-first: index.html does not link ${fileName}`)
          const css = String(output.source).replace(/<\/style/gi, '<\\/style')
          html = html.replace(link, () => `<style>${css}</style>`)
          delete bundle[fileName]
        }
        const script = /<script type="module" crossorigin src="(\/assets\/[^"]+\.js)"><\/script>\s*/
        const entry = script.exec(html)
        if (!entry) throw new Error('paint-first: index.html has no module script to defer')
        const loader =
          '<script>(function () {' +
          ' function load() { var s = document.createElement("script");' +
          ` s.type = "module"; s.crossOrigin = ""; s.src = "${entry[1]}"; document.head.appendChild(s) }` +
          ' if (document.visibilityState === "hidden") load();' +
          ' else requestAnimationFrame(function () { setTimeout(load) })' +
          ' })()</script>\n  '
        return html.replace(script, '').replace('</body>', () => `${startScreenTexts()}${loader}</body>`)
      },
    },
  }
}

// The page is embedded in the desktop shell and served from a custom scheme
// (app://localhost/), so every URL in index.html is root-absolute and the build
// yields exactly one HTML document (with every style inlined) and one script bundle.
export default defineConfig({
  base: '/',
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  plugins: [
    paintFirst(),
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
