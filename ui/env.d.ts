/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Address of the maker's version service; set at build time. */
  readonly VITE_VERSION_SERVICE_URL?: string
  /** "off" builds the page without the update check; set at build time. */
  readonly VITE_UPDATE_CHECK?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}
