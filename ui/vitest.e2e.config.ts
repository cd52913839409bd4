import { defineConfig } from 'vitest/config'

// End-to-end tests: the built page in Debian's Chromium, driven by playwright-core.
// The global setup builds the page itself (with the loopback version service's
// address) and serves it on 127.0.0.1; see README.md.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/e2e/**/*.e2e.ts'],
    globalSetup: ['tests/e2e/global-setup.ts'],
    fileParallelism: false,
    // Deadlines only end a run that has gone wrong: every wait is for an event,
    // and a loaded machine may take long to produce it.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    expect: { poll: { timeout: 60_000 } },
  },
})
