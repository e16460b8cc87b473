import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, inject } from 'vue'
import App from '../../src/App.vue'
import ConflictWindowView from '../../src/components/ConflictWindowView.vue'
import MainWindowView from '../../src/components/MainWindowView.vue'
import PairingView from '../../src/components/PairingView.vue'
import { dateTimeLocale, i18n, setLocale } from '../../src/i18n'
import { START_MANUAL_PAIRING } from '../../src/keys'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  setLocale('en')
  vi.restoreAllMocks()
})

// A stand-in main view that exposes the function `App` provides to it.
let startManualPairing: (() => void) | undefined
const MainProbe = defineComponent({
  name: 'MainWindowView',
  setup() {
    startManualPairing = inject<() => void>(START_MANUAL_PAIRING)
    return () => h('div', { 'data-view': 'main' })
  },
})

// The shell must be installed before `App` is created: it reads its window label then.
async function start(_shell: FakeShell, options: { probeMain?: boolean } = {}) {
  wrapper = mount(App, {
    global: {
      plugins: [createPinia(), i18n],
      stubs: options.probeMain ? { MainWindowView: MainProbe } : {},
    },
  })
  await flushPromises()
  return wrapper
}

function view(w: VueWrapper): string {
  if (w.findComponent(ConflictWindowView).exists()) return 'conflict'
  const pairing = w.findComponent(PairingView)
  if (pairing.exists()) return pairing.props('canCancel') ? 'pairing (can cancel)' : 'pairing'
  if (w.findComponent(MainWindowView).exists() || w.find('[data-view=main]').exists()) return 'main'
  return 'nothing'
}

function paired(answer: unknown, language = 'en') {
  return installFakeShell({
    commands: {
      get_language: () => language,
      is_paired: () => answer,
    },
  })
}

// The main view's empty session list, in both languages.
const EN_EMPTY = 'No changes in progress'
const FR_EMPTY = 'Aucune modification en cours'

describe('App', () => {
  it.each([
    ['paired', true, 'main'],
    ['not paired', false, 'pairing'],
    ['unreadable pairing state', 'x', 'pairing'],
  ])('in the main window, %s (is_paired answers %j), shows %s', async (_, answer, expected) => {
    const w = await start(paired(answer))
    expect(view(w)).toBe(expected)
  })

  it('shows nothing until is_paired answers, nothing when it fails, and then listens to no pairing event', async () => {
    let answer!: (paired: boolean) => void
    const fake = installFakeShell({ commands: { is_paired: () => new Promise((r) => (answer = r)) } })
    const w = await start(fake)
    expect(view(w)).toBe('nothing')
    expect(w.text()).toBe('')
    answer(true)
    await flushPromises()
    expect(view(w)).toBe('main')

    w.unmount()
    wrapper = undefined
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const failing = installFakeShell({ commands: { is_paired: () => Promise.reject('keyring error: no service') } })
    const w2 = await start(failing)
    expect(view(w2)).toBe('nothing')
    expect(failing.listenerCount('pairing-completed')).toBe(0)
    expect(failing.listenerCount('auth-invalid')).toBe(0)
    expect(failing.listenerCount('language-changed')).toBe(1)
  })

  it('the conflict window shows its view from the start and never asks is_paired', async () => {
    const fake = installFakeShell({ label: 'conflict', commands: { get_language: () => 'fr' } })
    const w = await start(fake)
    expect(view(w)).toBe('conflict')
    expect(fake.invoked.map((c) => c.cmd)).toEqual(['get_language'])
    expect(fake.listenerCount('pairing-completed')).toBe(0)
    expect(fake.listenerCount('auth-invalid')).toBe(0)
    // It follows language changes all the same.
    expect(w.find('.empty-state').text()).toBe('Aucun conflit actif.')
    fake.emit('language-changed', { language: 'en' })
    await flushPromises()
    expect(w.find('.empty-state').text()).toBe('No active conflict.')
    fake.emit('auth-invalid', { platform: 'https://a.b' })
    await flushPromises()
    expect(view(w)).toBe('conflict')
  })

  it('moves between the pairing view and the main view', async () => {
    const fake = paired(false)
    const w = await start(fake)
    expect(view(w)).toBe('pairing')

    // An expired account while not paired keeps the pairing view uncancellable.
    fake.emit('auth-invalid', { platform: 'https://a.b' })
    await flushPromises()
    expect(view(w)).toBe('pairing')

    fake.emit('pairing-completed', { platform: 'https://a.b' })
    await flushPromises()
    expect(view(w)).toBe('main')

    fake.emit('auth-invalid', { platform: 'https://a.b' })
    await flushPromises()
    expect(view(w)).toBe('pairing (can cancel)')
    fake.emit('auth-invalid', { platform: 'https://a.b' })
    await flushPromises()
    expect(view(w)).toBe('pairing (can cancel)')

    w.findComponent(PairingView).vm.$emit('cancel')
    await flushPromises()
    expect(view(w)).toBe('main')

    fake.emit('auth-invalid', null)
    await flushPromises()
    w.findComponent(PairingView).vm.$emit('paired')
    await flushPromises()
    expect(view(w)).toBe('main')
  })

  it('a pairing view without account turns into the main view on its paired event', async () => {
    const w = await start(paired(false))
    w.findComponent(PairingView).vm.$emit('paired')
    await flushPromises()
    expect(view(w)).toBe('main')
  })

  it('provides startManualPairing, which shows a cancellable pairing view', async () => {
    const w = await start(paired(true), { probeMain: true })
    expect(view(w)).toBe('main')
    startManualPairing?.()
    await flushPromises()
    expect(view(w)).toBe('pairing (can cancel)')
  })

  it('remounts the main view after the pairing view', async () => {
    const fake = paired(true)
    const w = await start(fake)
    const first = w.findComponent(MainWindowView).vm
    fake.emit('auth-invalid', null)
    await flushPromises()
    w.findComponent(PairingView).vm.$emit('cancel')
    await flushPromises()
    expect(w.findComponent(MainWindowView).vm).not.toBe(first)
  })

  it.each([
    ['get_language answers fr', () => 'fr', FR_EMPTY, 'fr-FR'],
    ['get_language answers FR-ca', () => 'FR-ca', FR_EMPTY, 'fr-FR'],
    ['get_language answers en', () => 'en', EN_EMPTY, 'en-US'],
    ['get_language fails', () => Promise.reject('no'), EN_EMPTY, 'en-US'],
  ])('takes the core language: %s', async (_, reply, text, dateLocale) => {
    const fake = installFakeShell({ commands: { get_language: reply, is_paired: () => true } })
    const w = await start(fake)
    expect(w.find('.empty-title').text()).toBe(text)
    expect(dateTimeLocale.value).toBe(dateLocale)
  })

  it('follows language-changed, the last language applied winning', async () => {
    let answerLanguage!: (language: string) => void
    const fake = installFakeShell({
      commands: { get_language: () => new Promise((r) => (answerLanguage = r)), is_paired: () => true },
    })
    const w = await start(fake)
    const title = () => w.find('.empty-title').text()
    fake.emit('language-changed', { language: 'fr' })
    await flushPromises()
    expect(title()).toBe(FR_EMPTY)
    answerLanguage('en')
    await flushPromises()
    expect(title()).toBe(EN_EMPTY)
    fake.emit('language-changed', { language: 'fr' })
    fake.emit('language-changed', {})
    fake.emit('language-changed', null)
    await flushPromises()
    expect(title()).toBe(FR_EMPTY)
  })
})
