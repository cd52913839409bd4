import { inject, type InjectionKey } from 'vue'
import { nativeBridge, type NativeApi } from './bridge'

export type { NativeApi } from './bridge'

/** Components reach the native side through this key; tests provide a fake. */
export const NATIVE_KEY: InjectionKey<NativeApi> = Symbol('native')

export function useNative(): NativeApi {
  return inject(NATIVE_KEY, nativeBridge)
}
