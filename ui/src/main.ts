import { createApp } from 'vue'
import App from './App.vue'
import { createAppI18n, followDocumentLanguage, initialLocale, shellLocale } from './i18n'
import './native/bridge'
import './style.css'

function storage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

const i18n = createAppI18n(initialLocale(storage(), navigator.language, shellLocale()))
followDocumentLanguage(i18n)
createApp(App).use(i18n).mount('#app')
