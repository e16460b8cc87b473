import { defineConfig } from 'vitest/config'

// Drives the built page (ui/dist) in headless Chromium; `npm test` builds it first.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
})
