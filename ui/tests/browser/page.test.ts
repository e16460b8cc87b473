// The entry page as the shell serves it: one module script and one style
// sheet, nothing inline, the view chosen by window label and pairing state.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  calledCommands,
  closePage,
  dist,
  emit,
  expectCleanPage,
  launch,
  listenerCount,
  openPage,
  shutdown,
} from './harness'

beforeAll(launch)
afterAll(shutdown)
afterEach(closePage)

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
    const main = page.locator('[data-view=main] .empty-title')
    await expect.poll(() => main.textContent()).toBe('No changes in progress')
    expect((await calledCommands(page)).slice(0, 2)).toEqual(['get_language', 'is_paired'])
    // The root listens to these; the accounts strip listens to pairing-completed too.
    expect(await listenerCount(page, 'language-changed')).toBe(1)
    expect(await listenerCount(page, 'auth-invalid')).toBe(1)
    expect(await listenerCount(page, 'pairing-completed')).toBe(2)
    await expectCleanPage(page)
  })

  it('shows the pairing view when no account is paired, and the main view once pairing completes', async () => {
    const page = await openPage({ replies: { get_language: { value: 'en' }, is_paired: { value: false } } })
    const pairing = page.locator('[data-view=pairing]')
    await expect.poll(() => pairing.locator('.view-title').textContent()).toBe('Pair this computer')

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
    await expect.poll(() => conflict.textContent()).toBe('Aucun conflit actif.')
    // Besides the language, only the fitting trace goes to the core.
    await expect.poll(() => calledCommands(page)).toContain('log_ui')
    expect(new Set(await calledCommands(page))).toEqual(new Set(['get_language', 'window:setSize', 'log_ui']))
    await emit(page, 'language-changed', { language: 'en' })
    await expect.poll(() => conflict.textContent()).toBe('No active conflict.')
    await expectCleanPage(page)
  })
})

describe('language', () => {
  it('switches every text at each language-changed event', async () => {
    const page = await openPage({ replies: { get_language: { value: 'en' }, is_paired: { value: true } } })
    const main = page.locator('[data-view=main] .empty-title')
    await expect.poll(() => main.textContent()).toBe('No changes in progress')
    await emit(page, 'language-changed', { language: 'fr' })
    await expect.poll(() => main.textContent()).toBe('Aucune modification en cours')
    await emit(page, 'language-changed', { language: 'en' })
    await expect.poll(() => main.textContent()).toBe('No changes in progress')
    await expectCleanPage(page)
  })

  it('keeps the web view language when get_language fails', async () => {
    const page = await openPage({
      locale: 'fr-CA',
      replies: { get_language: { error: 'unavailable' }, is_paired: { value: false } },
    })
    await expect.poll(() => page.locator('[data-view=pairing] .view-title').textContent()).toBe('Appairer cet ordinateur')
    await expectCleanPage(page)
  })
})
