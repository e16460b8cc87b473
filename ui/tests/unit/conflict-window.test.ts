import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import ConflictDialog from '../../src/components/ConflictDialog.vue'
import ConflictWindowView from '../../src/components/ConflictWindowView.vue'
import { i18n, setLocale } from '../../src/i18n'
import { newCard, type UiSession } from '../../src/stores/session'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

const URL = 'https://app.kestro.example/'
const HOST = 'app.kestro.example'

let fake: FakeShell
let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  removeFakeShell()
  setLocale('en')
})

function record(over: Partial<UiSession> = {}): UiSession {
  return {
    ...newCard('f1', 'd7', URL, HOST),
    fileName: 'report.docx',
    status: 'conflict',
    conflictBy: 'bob',
    conflictAt: new Date(2025, 2, 26, 9, 5).toISOString(),
    conflictNextVersion: 4,
    lastSynced: new Date(2025, 2, 26, 8, 30).toISOString(),
    ...over,
  }
}

describe('conflict dialog', () => {
  beforeEach(() => {
    fake = installFakeShell({ label: 'conflict' })
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(2025, 2, 26, 14, 5))
  })

  function mountDialog(session: UiSession, busy = false) {
    wrapper = mount(ConflictDialog, { props: { session, busy }, global: { plugins: [i18n] } })
    return wrapper
  }

  const descriptions = (w: VueWrapper) => w.findAll('.option-desc').map((d) => d.text())

  it.each([
    ['who and when', {}, 'B', 'report.docx was modified on the platform by bob at 09:05 AM, while you were editing it.'],
    ['who only', { conflictAt: 'not a date' }, 'B', 'report.docx was modified on the platform by bob, while you were editing it.'],
    ['when only, a blank name', { conflictBy: '  ' }, null,
      'report.docx was modified on the platform at 09:05 AM, while you were editing it.'],
    ['when only, no name', { conflictBy: null }, null, 'report.docx was modified on the platform at 09:05 AM, while you were editing it.'],
    ['neither', { conflictBy: null, conflictAt: null }, null,
      'report.docx was modified on the platform by another user, while you were editing it.'],
  ])('explains the change: %s', (_, over, initial, text) => {
    const w = mountDialog(record(over))
    expect(w.find('.dlg-text').text()).toBe(text)
    expect(w.find('.avatar-initial').exists() ? w.find('.avatar-initial').text() : null).toBe(initial)
    expect(w.find('.dlg-avatar svg').exists()).toBe(initial === null)
  })

  it('describes the three ways out, named and generic', () => {
    const named = mountDialog(record())
    expect(named.findAll('.option-title').map((o) => o.text())).toEqual([
      'Keep bothRecommended',
      'Replace with my version',
      'Discard my changes',
    ])
    expect(descriptions(named)).toEqual([
      'Your changes are saved in a copy (report — version 4 from 26-03-2025 14h05.docx). Nothing is lost.',
      "bob's changes will be overwritten.",
      'Your work since 08:30 AM will be lost.',
    ])
    named.unmount()
    setLocale('fr')
    const generic = mountDialog(record({ conflictBy: null, conflictNextVersion: 0, lastSynced: null }))
    expect(descriptions(generic)).toEqual([
      'Vos modifications sont enregistrées dans une copie (report — ma version du 26-03-2025 14h05.docx). Rien n\'est perdu.',
      'Les modifications distantes seront écrasées.',
      'Vos modifications locales seront perdues.',
    ])
  })

  it('emits the chosen action, keep both at first, nothing while busy', async () => {
    const w = mountDialog(record())
    expect(w.find('[aria-checked="true"]').attributes('data-action')).toBe('keep_both')
    await w.find('.btn-primary').trigger('click')
    await w.find('[data-action="keep_remote"]').trigger('click')
    expect(w.find('.option-selected').attributes('data-action')).toBe('keep_remote')
    expect(w.find('.radio-on').exists()).toBe(true)
    await w.find('.btn-primary').trigger('click')
    expect(w.emitted('resolve')).toEqual([['keep_both'], ['keep_remote']])

    // The same file keeps the choice; the next file starts on keep both again.
    await w.setProps({ session: record({ error: 'x' }) })
    expect(w.find('.option-selected').attributes('data-action')).toBe('keep_remote')
    await w.setProps({ session: record({ fileId: 'f2' }) })
    expect(w.find('.option-selected').attributes('data-action')).toBe('keep_both')

    await w.setProps({ busy: true })
    expect(w.find('.status-busy').text()).toBe('Resolving...')
    expect(w.find('.status-busy').attributes('role')).toBe('status')
    expect(w.find('.options').classes()).toContain('options-busy')
    expect(w.findAll('.option').every((o) => o.attributes('disabled') !== undefined)).toBe(true)
    expect(w.find('.btn-primary').attributes('disabled')).toBeDefined()
  })

  it('shows a failed resolution with its text as tooltip', () => {
    const w = mountDialog(record({ error: 'Upload failed (500): oops' }))
    const line = w.find('.status-error')
    expect(line.text()).toBe('The resolution failed — nothing was changed. Try again.')
    expect(line.attributes('title')).toBe('Upload failed (500): oops')
  })

  it('links to their version when the record has a platform and a folder', async () => {
    const w = mountDialog(record())
    await w.find('.view-link').trigger('click')
    expect(fake.opened).toEqual([['https://app.kestro.example/docs/d7?file=f1']])
    for (const over of [{ platformUrl: '' }, { folderId: '' }]) {
      w.unmount()
      expect(mountDialog(record(over)).find('.view-link').exists()).toBe(false)
    }
  })
})

describe('conflict window page', () => {
  /** The content's height as layout would give it, and what the window frame takes. */
  let contentHeight = 300
  let frame = 30

  beforeEach(() => {
    contentHeight = 300
    frame = 30
    fake = installFakeShell({
      label: 'conflict',
      windowOps: {
        setSize: (_label, args) => {
          const { height } = args as { height: number }
          Object.defineProperty(window, 'innerHeight', { value: height - frame, configurable: true })
          return null
        },
      },
    })
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const h = this.classList.contains('conflict-window') ? contentHeight : 0
      return { top: 0, bottom: h, height: h, left: 0, right: 470, width: 470, x: 0, y: 0, toJSON: () => ({}) } as DOMRect
    })
  })

  async function mountPage() {
    wrapper = mount(ConflictWindowView, { global: { plugins: [i18n] }, attachTo: document.body })
    await vi.waitFor(() => expect(fake.emitted.some((e) => e.event === 'conflict-popup-ready')).toBe(true))
    await flushPromises()
    return wrapper
  }

  const sizes = () => fake.windowCalls.filter((c) => c.op === 'setSize').map((c) => (c.args as { height: number }).height)
  const fits = () =>
    fake.invoked.filter((c) => c.cmd === 'log_ui').map((c) => String(c.args.message).split(' measured')[0])

  it('fits the window to its content, learning the frame on the way', async () => {
    await mountPage()
    await vi.waitFor(() => expect(fits()).toHaveLength(2))
    expect(sizes()).toEqual([324, 354])
    expect(fits()).toEqual([
      '[CONFLICT] fit#0 need=324 target=324 -> viewport=294 chrome=30',
      '[CONFLICT] fit#1 need=324 target=354 -> viewport=324 chrome=30',
    ])
    expect(fake.invoked.find((c) => c.cmd === 'log_ui')?.args.level).toBe('debug')
  })

  it.each([
    ['content taller than the largest window', 900, 30, [640]],
    ['content that fits after the first resize', 200, 0, [224]],
    ['content shorter than the smallest window', 40, 0, [140]],
  ])('%s: resizes %j', async (_, height, chrome, expected) => {
    contentHeight = height
    frame = chrome
    await mountPage()
    await vi.waitFor(() => expect(fits().length).toBeGreaterThan(0))
    await flushPromises()
    expect(sizes()).toEqual(expected)
  })

  it('writes a failed resize to the console', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    fake = installFakeShell({ label: 'conflict', windowOps: { setSize: () => Promise.reject('window not found') } })
    await mountPage()
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith('[CONFLICT] setSize failed:', 'window not found'))
  })

  it('shows the card it is sent, asks once for the chosen resolution, and hides on null', async () => {
    const w = await mountPage()
    expect(w.find('.empty-state').text()).toBe('No active conflict.')
    expect(fake.emitted.find((e) => e.event === 'conflict-popup-ready')?.label).toBe('main')

    fake.emit('conflict-session-changed', record())
    await flushPromises()
    expect(w.find('h2').text()).toBe('Conflict detected')
    await w.find('[data-action="overwrite"]').trigger('click')
    await w.find('.btn-primary').trigger('click')
    await w.find('.btn-primary').trigger('click')
    const requests = fake.emitted.filter((e) => e.event === 'conflict-resolution-request')
    expect(requests).toEqual([{ label: 'main', event: 'conflict-resolution-request', payload: { fileId: 'f1', platformHost: HOST, action: 'overwrite' } }])
    expect(w.find('.status-busy').exists()).toBe(true)

    fake.emit('conflict-resolution-result', { ok: false, error: 'x' })
    fake.emit('conflict-session-changed', record({ error: 'x' }))
    await flushPromises()
    expect(w.find('.status-busy').exists()).toBe(false)
    expect(w.find('.status-error').exists()).toBe(true)

    // The record itself uploading keeps the dialog busy.
    fake.emit('conflict-session-changed', record({ status: 'uploading' }))
    await flushPromises()
    expect(w.find('.status-busy').exists()).toBe(true)

    await w.find('.btn-primary').trigger('click')
    fake.emit('conflict-session-changed', null)
    await flushPromises()
    expect(w.find('.empty-state').exists()).toBe(true)
    expect(fake.windowCalls.filter((c) => c.op === 'hide')).toEqual([{ label: null, op: 'hide' }])
    fake.emit('conflict-session-changed', record())
    await flushPromises()
    expect(w.find('.status-busy').exists()).toBe(false)
  })

  it('follows the page language', async () => {
    const w = await mountPage()
    setLocale('fr')
    await flushPromises()
    expect(w.find('.empty-state').text()).toBe('Aucun conflit actif.')
  })
})
