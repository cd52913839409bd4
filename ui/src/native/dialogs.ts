import type { NativeApi } from './bridge'

/** Texts the dialogs show, in the page's language. */
type Text = (key: string) => string

// One native dialog at a time, whichever control or key asked for it: a second
// request while one is up is ignored, and keys that act on the screen wait.
let dialogsUp = 0

export function dialogIsUp(): boolean {
  return dialogsUp > 0
}

/** Runs `show` as the one dialog on screen; null when another is already up. */
export async function asOnlyDialog<T>(show: () => Promise<T>): Promise<T | null> {
  if (dialogsUp > 0) return null
  dialogsUp++
  try {
    return await show()
  } finally {
    dialogsUp--
  }
}

/**
 * The open-file dialog for a document: encrypted documents first, every file
 * on request. The chosen path, or null (cancelled, or another dialog was up).
 */
export async function chooseDocument(native: NativeApi, t: Text): Promise<string | null> {
  const chosen = await asOnlyDialog(() =>
    native.openFileDialog({
      multiple: false,
      filters: [
        { name: t('fileSelector.filterName'), extensions: ['cry', 'zip'] },
        { name: t('fileSelector.allFiles'), extensions: ['*'] },
      ],
    }),
  )
  return typeof chosen === 'string' ? chosen : null
}
