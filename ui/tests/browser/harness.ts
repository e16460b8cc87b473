// The built page (ui/dist) in headless Chromium, served under the agent's
// content-security policy, with the desktop shell's bridge stubbed: core
// commands answer what the test scripted, events are delivered by the test.
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { expect } from 'vitest'

export const uiRoot = join(dirname(fileURLToPath(import.meta.url)), '../..')
export const dist = join(uiRoot, 'dist')
// Screenshots are kept as CI artifacts beside the other build outputs.
export const artifacts = process.env.KV_UI_ARTIFACTS ?? join(uiRoot, '../build/artifacts/ui')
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

export interface Reply {
  value?: unknown
  error?: string
  /** Never answers. */
  pending?: boolean
  /** One reply per value of this argument (e.g. per fileId). */
  byArg?: string
  values?: Record<string, Reply>
}

interface StubConfig {
  label: string
  replies: Record<string, Reply>
}

interface TestHooks {
  calls: Array<[string, unknown]>
  emitted: Array<[string, string, unknown]>
  violations: string[]
  emit(event: string, payload: unknown): void
  listenerCount(event: string): number
  setReply(cmd: string, reply: Reply): void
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
  const replies = { ...cfg.replies }
  const hooks: TestHooks = {
    calls: [],
    emitted: [],
    violations: [],
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload)
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length
    },
    setReply(cmd, reply) {
      replies[cmd] = reply
    },
  }
  document.addEventListener('securitypolicyviolation', (e) => {
    hooks.violations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })
  window.__kvTest = hooks
  const answer = (cmd: string, args: unknown) => {
    hooks.calls.push([cmd, args])
    let reply: Reply | undefined = replies[cmd]
    if (reply?.byArg) reply = reply.values?.[String((args as Record<string, unknown>)?.[reply.byArg])]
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
    emitTo: async (label, event, payload) => {
      hooks.emitted.push([label, event, payload])
    },
    window: (label, op, args) => answer(`window:${op}`, { label, args }),
    openUrl: (url) => answer('openUrl', { url }).then(() => {}),
    clipboardWriteText: async () => {},
    clipboardReadText: () => answer('clipboard:read', {}) as Promise<string>,
  }
}

let browser: Browser | undefined
let context: BrowserContext | undefined
let pageErrors: string[] = []

export async function launch() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run "npm run build" first`)
  mkdirSync(artifacts, { recursive: true })
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true })
}

export async function shutdown() {
  await browser?.close()
  browser = undefined
}

export async function closePage() {
  await context?.close()
  context = undefined
}

export interface PageOptions {
  label?: string
  replies?: Record<string, Reply>
  locale?: string
  scale?: number
  viewport?: { width: number; height: number }
}

export async function openPage(options: PageOptions = {}): Promise<Page> {
  if (!browser) throw new Error('launch() first')
  context = await browser.newContext({
    viewport: options.viewport ?? { width: 360, height: 500 },
    deviceScaleFactor: options.scale ?? 1,
    locale: options.locale ?? 'en-US',
  })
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

export const calls = (page: Page) => page.evaluate(() => window.__kvTest.calls)
export const calledCommands = (page: Page) => page.evaluate(() => window.__kvTest.calls.map((c) => c[0]))
export const listenerCount = (page: Page, event: string) =>
  page.evaluate((e) => window.__kvTest.listenerCount(e), event)
export const emitted = (page: Page) => page.evaluate(() => window.__kvTest.emitted)
export const emit = (page: Page, event: string, payload: unknown = null) =>
  page.evaluate(([e, p]) => window.__kvTest.emit(e, p), [event, payload] as [string, unknown])
export const setReply = (page: Page, cmd: string, reply: Reply) =>
  page.evaluate(([c, r]) => window.__kvTest.setReply(c, r), [cmd, reply] as [string, Reply])

/** The page's console errors, uncaught errors and refused loads, which a test allows by text. */
export async function expectCleanPage(page: Page, allowedErrors: RegExp[] = []) {
  expect(await page.evaluate(() => window.__kvTest.violations)).toEqual([])
  expect(pageErrors.filter((e) => !allowedErrors.some((r) => r.test(e)))).toEqual([])
}

/**
 * Nothing of the layout reaches past the window's width: no element sticks
 * out of the viewport, and no text box is wider than its own box without an
 * ellipsis to show for it.
 */
export async function expectNothingClipped(page: Page) {
  const problems = await page.evaluate(() => {
    const out: string[] = []
    const width = document.documentElement.clientWidth
    // Inside a box that hides its overflow, sticking out is that box's design
    // (a sweeping progress segment); what counts is the box itself.
    const clippedByAncestor = (el: HTMLElement) => {
      for (let p = el.parentElement; p && p.id !== 'app'; p = p.parentElement) {
        if (getComputedStyle(p).overflowX !== 'visible') return true
      }
      return false
    }
    for (const el of document.querySelectorAll<HTMLElement>('#app *')) {
      if (el.classList.contains('sr-only')) continue
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) continue
      const style = getComputedStyle(el)
      if (style.position === 'fixed') continue
      const name = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`
      if ((r.right > width + 0.5 || r.left < -0.5) && !clippedByAncestor(el)) {
        out.push(`${name} reaches ${Math.round(r.left)}..${Math.round(r.right)}`)
      }
      const cut = el.scrollWidth > el.clientWidth + 1 && style.overflowX !== 'visible'
      if (cut && style.textOverflow !== 'ellipsis' && style.overflowX !== 'auto' && style.overflowX !== 'scroll') {
        out.push(`${name} cuts its content (${el.scrollWidth} > ${el.clientWidth})`)
      }
      // Text cut with an ellipsis stays readable whole on hover.
      const text = (el.textContent ?? '').trim()
      if (cut && style.textOverflow === 'ellipsis' && !(el.title ?? '').includes(text)) {
        out.push(`${name} cuts "${text}" with no title holding it`)
      }
    }
    return out
  })
  expect(problems).toEqual([])
}

export async function shot(page: Page, name: string, scale = 1) {
  // Fades and turns end first; endless ones (pulsing dots, the sweeping bar)
  // are caught mid-way.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  )
  await page.screenshot({ path: join(artifacts, `${name}${scale === 1 ? '' : `@${scale}x`}.png`) })
}
