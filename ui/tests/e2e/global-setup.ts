import { mkdirSync, rmSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import type { TestProject } from 'vitest/node'
import { startStaticServer, startVersionService } from './servers'

declare module 'vitest' {
  export interface ProvidedContext {
    pageUrl: string
    pageDir: string
    versionServiceUrl: string
    versionControlUrl: string
  }
}

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..')

/**
 * Builds the page with the loopback version service's address (the address is a
 * build-time setting) into test-results/e2e-dist, and serves it on 127.0.0.1.
 */
export default async function setup(project: TestProject) {
  const versions = await startVersionService()
  const outDir = join(uiRoot, 'test-results', 'e2e-dist')
  rmSync(outDir, { recursive: true, force: true })
  mkdirSync(join(uiRoot, 'test-results', 'screenshots'), { recursive: true })

  const previous = process.env.VITE_VERSION_SERVICE_URL
  process.env.VITE_VERSION_SERVICE_URL = versions.url
  try {
    await build({
      root: uiRoot,
      configFile: join(uiRoot, 'vite.config.ts'),
      logLevel: 'warn',
      build: { outDir, emptyOutDir: true },
    })
  } finally {
    if (previous === undefined) delete process.env.VITE_VERSION_SERVICE_URL
    else process.env.VITE_VERSION_SERVICE_URL = previous
  }

  const site = await startStaticServer(outDir)
  project.provide('pageUrl', site.url)
  project.provide('pageDir', outDir)
  project.provide('versionServiceUrl', versions.url)
  project.provide('versionControlUrl', versions.controlUrl)

  return async () => {
    await site.close()
    await versions.close()
  }
}
