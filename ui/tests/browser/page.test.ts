// The built page (ui/dist) in headless Chromium, served under the agent's
// content-security policy, with the desktop shell's bridge stubbed.
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'

const uiRoot = join(dirname(fileURLToPath(import.meta.url)), '../..')
const dist = join(uiRoot, 'dist')
const artifacts = join(uiRoot, 'test-artifacts')
const ORIGIN = 'https://app.test'

// The policy the shell puts on the entry page (without the per-page nonces it
// adds, which only admit the shell's own scripts).
const CSP =
  "default-src 'self'; img-src 'self' data:; connect-src 'self' https://*.kestro.example https://*.lumandra.example"

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
}

interface Reply {
  value?: unknown
  error?: string
  /** Never answers. */
  pending?: boolean
}

interface StubConfig {
  label: string
  replies: Record<string, Reply>
}

interface TestHooks {
  calls: Array<[string, unknown]>
  violations: string[]
  emit(event: string, payload: unknown): void
  listenerCount(event: string): number
}

declare global {
  interface Window {
    __kvTest: TestHooks
  }
}

// Runs in the page before its scripts, as the native shell's bridge would.
function installStub(cfg: StubConfig) {
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>()
  let nextId = 1
  const hooks: TestHooks = {
    calls: [],
    violations: [],
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload)
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length
    },
  }
  document.addEventListener('securitypolicyviolation', (e) => {
    hooks.violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })
  window.__kvTest = hooks
  const answer = (cmd: string, args: unknown) => {
    hooks.calls.push([cmd, args])
    const reply = cfg.replies[cmd]
    if (!reply) return Promise.resolve(null)
    if (reply.pending) return new Promise(() => {})
    return reply.error !== undefined ? Promise.reject(reply.error) : Promise.resolve(reply.value)
  }
  window.__KV_INTERNALS__ = {
    currentWindowLabel: cfg.label,
    invoke: (cmd, args) => answer(cmd, args),
    listen: async (event, handler) => {
      const id = nextId++
      listeners.set(id, { event, handler })
      return id
    },
    unlisten: async (id) => {
      listeners.delete(id)
    },
    emitTo: async () => {},
    window: (label, op, args) => answer(`window:${op}`, { label, args }),
    openUrl: (url) => answer('openUrl', { url }).then(() => {}),
    clipboardWriteText: async () => {},
    clipboardReadText: async () => '',
  }
}

let browser: Browser
let context: BrowserContext | undefined
let pageErrors: string[] = []

beforeAll(async () => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run "npm run build" first`)
  mkdirSync(artifacts, { recursive: true })
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true })
})

afterAll(async () => {
  await browser?.close()
})

afterEach(async () => {
  await context?.close()
  context = undefined
})

async function openPage(
  options: { label?: string; replies?: Record<string, Reply>; locale?: string } = {},
): Promise<Page> {
  context = await browser.newContext({ viewport: { width: 360, height: 500 }, locale: options.locale ?? 'en-US' })
  await context.addInitScript(installStub, {
    label: options.label ?? 'main',
    replies: options.replies ?? {},
  } satisfies StubConfig)
  await context.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url())
    let path = decodeURIComponent(url.pathname)
    if (path === '/' || path === '') path = '/index.html'
    let file = normalize(join(dist, path))
    if (!file.startsWith(dist + '/') || !existsSync(file)) file = join(dist, 'index.html')
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream'
    const headers: Record<string, string> = { 'content-type': type }
    if (type.startsWith('text/html')) headers['content-security-policy'] = CSP
    await route.fulfill({ status: 200, headers, body: readFileSync(file) })
  })
  const page = await context.newPage()
  pageErrors = []
  page.on('pageerror', (e) => pageErrors.push(e.message))
  page.on('console', (m) => {
    if (m.type() === 'error') pageErrors.push(m.text())
  })
  await page.goto(`${ORIGIN}/`)
  return page
}

const calledCommands = (page: Page) => page.evaluate(() => window.__kvTest.calls.map((c) => c[0]))
const listenerCount = (page: Page, event: string) => page.evaluate((e) => window.__kvTest.listenerCount(e), event)
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__kvTest.emit(e, p), [event, payload] as [string, unknown])

async function expectCleanPage(page: Page) {
  expect(await page.evaluate(() => window.__kvTest.violations)).toEqual([])
  expect(pageErrors).toEqual([])
}

const shot = (page: Page, name: string) => page.screenshot({ path: join(artifacts, `${name}.png`) })

describe('built page', () => {
  it('is one entry page loading one module script and one style sheet, with nothing inline', () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8')
    expect(html).toMatch(/^<!doctype html>/i)
    expect(html).toMatch(/<html lang="fr">/)
    expect(html).toMatch(/<meta charset="UTF-8"/i)
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/)
    expect(html).toMatch(/<title>Kestro Vadu<\/title>/)

    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
    expect(scripts).toHaveLength(1)
    expect(scripts[0][1]).toMatch(/type="module"/)
    expect(scripts[0][1]).toMatch(/src="\/assets\/index-[\w-]{8}\.js"/)
    expect(scripts[0][2].trim()).toBe('')
    const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)]
    expect(sheets).toHaveLength(1)
    expect(sheets[0][0]).toMatch(/href="\/assets\/index-[\w-]{8}\.css"/)
    expect(html).not.toMatch(/<style|\sstyle=|\son\w+=/i)
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/)

    const assets = readdirSync(join(dist, 'assets'))
    expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1)
    expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1)
    expect(readdirSync(dist).sort()).toEqual(['assets', 'index.html'])
  })

  it('carries no code evaluation nor message compiler in its script', () => {
    const js = readdirSync(join(dist, 'assets')).find((f) => f.endsWith('.js'))!
    const code = readFileSync(join(dist, 'assets', js), 'utf8')
    expect(code).not.toMatch(/\beval\(|new Function\(|\bFunction\(/)
    // The catalogue's texts are present, precompiled.
    expect(code).toContain('Ongoing edits')
    expect(code).not.toContain('{n} file recovered | {n} files recovered')
  })
})

describe('page in the main window', () => {
  it('shows the main view when an account is paired, under the policy, without errors', async () => {
    const page = await openPage({ replies: { get_language: { value: 'en' }, is_paired: { value: true } } })
    const main = page.locator('[data-view=main]')
    await expect.poll(() => main.textContent()).toBe('Ongoing edits')
    await shot(page, 'main-paired-en')
    expect(await calledCommands(page)).toEqual(['get_language', 'is_paired'])
    for (const event of ['language-changed', 'pairing-completed', 'auth-invalid']) {
      expect(await listenerCount(page, event)).toBe(1)
    }
    await expectCleanPage(page)
  })

  it('shows the pairing view when no account is paired, and the main view once pairing completes', async () => {
    const page = await openPage({ replies: { get_language: { value: 'en' }, is_paired: { value: false } } })
    const pairing = page.locator('[data-view=pairing]')
    await expect.poll(() => pairing.textContent()).toBe('Pair this computer')
    await shot(page, 'pairing-not-paired-en')

    await emit(page, 'pairing-completed', { platform: 'https://app.kestro.example' })
    await expect.poll(() => page.locator('[data-view=main]').count()).toBe(1)
    expect(await pairing.count()).toBe(0)

    await emit(page, 'auth-invalid', { platform: 'https://app.kestro.example' })
    await expect.poll(() => pairing.count()).toBe(1)
    await expectCleanPage(page)
  })

  it('shows nothing while is_paired has not answered', async () => {
    const page = await openPage({ replies: { is_paired: { pending: true } } })
    await expect.poll(() => calledCommands(page)).toContain('is_paired')
    expect(await page.locator('#app > *').count()).toBe(0)
    expect(await page.locator('#app').textContent()).toBe('')
    await expectCleanPage(page)
  })

  it('runs under the policy, which refuses what it does not admit', async () => {
    const page = await openPage({ replies: { is_paired: { value: true } } })
    await expect.poll(() => page.locator('[data-view=main]').count()).toBe(1)
    await page.evaluate(() => {
      const img = document.createElement('img')
      img.src = 'https://elsewhere.test/pixel.png'
      document.body.append(img)
    })
    await expect.poll(() => page.evaluate(() => window.__kvTest.violations)).toEqual([
      'img-src https://elsewhere.test/pixel.png',
    ])
  })
})

describe('page in the conflict window', () => {
  it('shows the conflict view and never asks whether an account is paired', async () => {
    const page = await openPage({ label: 'conflict', replies: { get_language: { value: 'fr' } } })
    const conflict = page.locator('[data-view=conflict]')
    await expect.poll(() => conflict.textContent()).toBe('Résolution de conflit')
    await shot(page, 'conflict-fr')
    expect(await calledCommands(page)).toEqual(['get_language'])
    await emit(page, 'language-changed', { language: 'en' })
    await expect.poll(() => conflict.textContent()).toBe('Conflict resolution')
    await expectCleanPage(page)
  })
})

describe('language', () => {
  it('switches every text at each language-changed event', async () => {
    const page = await openPage({ replies: { get_language: { value: 'en' }, is_paired: { value: true } } })
    const main = page.locator('[data-view=main]')
    await expect.poll(() => main.textContent()).toBe('Ongoing edits')
    await emit(page, 'language-changed', { language: 'fr' })
    await expect.poll(() => main.textContent()).toBe('Modifications en cours')
    await shot(page, 'main-paired-fr')
    await emit(page, 'language-changed', { language: 'en' })
    await expect.poll(() => main.textContent()).toBe('Ongoing edits')
    await expectCleanPage(page)
  })

  it('keeps the web view language when get_language fails', async () => {
    const page = await openPage({
      locale: 'fr-CA',
      replies: { get_language: { error: 'unavailable' }, is_paired: { value: false } },
    })
    await expect.poll(() => page.locator('[data-view=pairing]').textContent()).toBe('Appairer cet ordinateur')
    await expectCleanPage(page)
  })
})
