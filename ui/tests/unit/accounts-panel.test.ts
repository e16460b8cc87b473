import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import AccountsPanel from '../../src/components/AccountsPanel.vue'
import ConfirmDialog from '../../src/components/ConfirmDialog.vue'
import { i18n, setLocale } from '../../src/i18n'
import { START_MANUAL_PAIRING } from '../../src/keys'
import * as page from '../../src/page'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

interface Account {
  platform: string
  login: string | null
  authInvalid: boolean
}
const account = (platform: string, login: string | null, authInvalid = false): Account => ({
  platform, login, authInvalid,
})

let fake: FakeShell
let wrapper: VueWrapper | undefined
let reload: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  reload = vi.spyOn(page, 'reloadPage').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  removeFakeShell()
  setLocale('en')
})

/** The core's account list, replaced by the test as it goes. */
function shellWith(lists: { current: Account[] }, commands: NonNullable<Parameters<typeof installFakeShell>[0]>['commands'] = {}) {
  fake = installFakeShell({ commands: { get_paired_accounts: () => lists.current.map((a) => ({ ...a })), ...commands } })
  return fake
}

async function mountPanel(provide: Record<string, unknown> = {}) {
  wrapper = mount(AccountsPanel, { global: { plugins: [i18n], provide } })
  await flushPromises()
  return wrapper
}

const refreshes = () => fake.invoked.filter((c) => c.cmd === 'get_paired_accounts').length
const unfold = async (w: VueWrapper) => {
  await w.find('.strip-bar').trigger('click')
}

describe('accounts strip, folded', () => {
  it.each([
    [
      'two accounts, the first invalid',
      [account('https://a.example', 'ann', true), account('https://B.example/', 'bob')],
      { dot: 'ok', login: 'bob', host: 'b.example', count: '2', alert: '1', alertTitle: '1 expired session(s)' },
    ],
    [
      'every account invalid',
      [account('https://a.example', 'ann', true), account('https://b.example', 'bob', true)],
      { dot: 'ko', login: 'ann', host: 'a.example', count: '2', alert: '2', alertTitle: '2 expired session(s)' },
    ],
    [
      'one account without login yet',
      [account('http://a.example', null)],
      { dot: 'ok', login: 'Paired account', host: 'a.example', count: null, alert: null, alertTitle: undefined },
    ],
  ])('%s', async (_, list, expected) => {
    shellWith({ current: list })
    const w = await mountPanel()
    const bar = w.find('.strip-bar')
    expect(bar.find('.bar-dot').classes()).toContain(expected.dot)
    expect(bar.find('.bar-identity').text()).toBe(`${expected.login}${expected.host}`)
    expect(bar.find('.bar-host').text()).toBe(expected.host)
    expect(bar.find('.bar-count').exists() ? bar.find('.bar-count').text() : null).toBe(expected.count)
    expect(bar.find('.bar-alert').exists() ? bar.find('.bar-alert').text() : null).toBe(expected.alert)
    if (expected.alert) expect(bar.find('.bar-alert').attributes('title')).toBe(expected.alertTitle)
    expect(bar.attributes('aria-expanded')).toBe('false')
    expect(bar.attributes('title')).toBe('Show paired accounts')
  })

  it('reads "No paired account" without accounts, and shows a failed refresh only unfolded', async () => {
    shellWith({ current: [] }, { get_paired_accounts: () => Promise.reject('Failed to read keyring: keyring error: x') })
    const w = await mountPanel()
    expect(w.find('.bar-empty').text()).toBe('No paired account')
    expect(w.find('.error-msg').exists()).toBe(false)
    await unfold(w)
    expect(w.find('.error-msg').text()).toBe('Failed to read keyring: keyring error: x')
    expect(w.find('.strip-bar').attributes('aria-expanded')).toBe('true')
    expect(w.find('.bar-header').text()).toBe('Paired accounts')
  })
})

describe('accounts strip, unfolded', () => {
  it('lists every account with its state, and offers sign-out of all from two accounts on', async () => {
    const lists = { current: [account('https://a.example', 'ann', true), account('https://b.example', null)] }
    shellWith(lists)
    const w = await mountPanel()
    await unfold(w)
    const rows = w.findAll('.account-row')
    expect(rows.map((r) => r.classes().includes('is-invalid'))).toEqual([true, false])
    expect(rows[0].find('.row-warning').text()).toBe('Session expired — re-pair this account')
    expect(rows[0].find('.btn-remove').attributes('title')).toBe('Remove this expired account')
    expect(rows[1].find('.row-pending').text()).toBe('Paired account…')
    expect(rows[1].find('.btn-remove').attributes('title')).toBe('Sign out this account')
    expect(w.find('.bar-count').text()).toBe('2')
    expect(w.find('.btn-linky').text()).toBe('Sign out all')

    lists.current = [account('https://a.example', 'ann')]
    fake.emit('pairing-completed', { platform: 'https://a.example', login: null })
    await flushPromises()
    expect(w.findAll('.account-row')).toHaveLength(1)
    expect(w.find('.btn-linky').exists()).toBe(false)
  })

  it('pair another account calls the function the root provides', async () => {
    shellWith({ current: [account('https://a.example', 'ann')] })
    const start = vi.fn()
    const w = await mountPanel({ [START_MANUAL_PAIRING]: start })
    await unfold(w)
    await w.find('.btn-add').trigger('click')
    expect(start).toHaveBeenCalledOnce()
  })
})

describe('refreshing', () => {
  it('asks every 1.5 s while a login is missing, at most ten times, then every 30 s', async () => {
    shellWith({ current: [account('https://a.example', null)] })
    const w = await mountPanel()
    expect(refreshes()).toBe(1)
    await vi.advanceTimersByTimeAsync(1500 * 12)
    expect(refreshes()).toBe(11)
    await vi.advanceTimersByTimeAsync(30_000 - 1500 * 12)
    expect(refreshes()).toBe(12)
    w.unmount()
    wrapper = undefined
    expect(vi.getTimerCount()).toBe(0)
    expect(fake.listenerCount('pairing-completed')).toBe(0)
  })

  it('stops the login poll once every account has its login', async () => {
    const lists = { current: [account('https://a.example', null)] }
    shellWith(lists)
    await mountPanel()
    await vi.advanceTimersByTimeAsync(1500)
    lists.current = [account('https://a.example', 'ann')]
    await vi.advanceTimersByTimeAsync(1500)
    await vi.advanceTimersByTimeAsync(1500 * 5)
    expect(refreshes()).toBe(3)
  })

  it('keeps the first error line after later refreshes succeed', async () => {
    let fail = true
    shellWith({ current: [account('https://a.example', 'ann')] }, {
      get_paired_accounts: () => (fail ? Promise.reject('keyring locked') : [account('https://a.example', 'ann')]),
    })
    const w = await mountPanel()
    fail = false
    await vi.advanceTimersByTimeAsync(30_000)
    await unfold(w)
    expect(w.find('.error-msg').text()).toBe('keyring locked')
    expect(w.findAll('.account-row')).toHaveLength(1)
  })
})

describe('signing out', () => {
  it('asks first, naming the login and host, and a cancel changes nothing', async () => {
    shellWith({ current: [account('https://App.Example/', 'ann'), account('https://b.example', null)] })
    const w = await mountPanel()
    await unfold(w)
    await w.findAll('.btn-remove')[0].trigger('click')
    const dialog = w.findComponent(ConfirmDialog)
    expect(dialog.props()).toMatchObject({
      open: true,
      title: 'Sign out ann (app.example)?',
      message:
        'This will release the locks on files being edited on app.example, and you will need to re-pair this account to continue.',
      confirmLabel: 'Sign out',
      variant: 'danger',
    })
    dialog.vm.$emit('cancel')
    await flushPromises()
    expect(dialog.props('open')).toBe(false)

    await w.findAll('.btn-remove')[1].trigger('click')
    expect(dialog.props('title')).toBe('Sign out b.example?')
    expect(fake.invoked.some((c) => c.cmd === 'sign_out')).toBe(false)
  })

  it('signs one account out, refreshes, and reloads the page when none is left', async () => {
    const lists = { current: [account('https://a.example/', 'ann'), account('https://b.example', 'bob')] }
    let finish!: () => void
    shellWith(lists, {
      sign_out: () =>
        new Promise<void>((r) => {
          finish = r
        }),
    })
    const w = await mountPanel()
    await unfold(w)
    await w.findAll('.btn-remove')[0].trigger('click')
    w.findComponent(ConfirmDialog).vm.$emit('confirm')
    await flushPromises()
    expect(w.findComponent(ConfirmDialog).props('open')).toBe(false)
    const first = w.findAll('.btn-remove')[0]
    expect([first.text(), first.attributes('disabled')]).toEqual(['…', ''])
    expect(w.findAll('.btn-remove')[1].attributes('disabled')).toBeUndefined()
    expect(w.find('.btn-linky').attributes('disabled')).toBeUndefined()
    lists.current = [account('https://b.example', 'bob')]
    finish()
    await flushPromises()
    expect(fake.invoked.filter((c) => c.cmd === 'sign_out').map((c) => c.args)).toEqual([
      { platform: 'https://a.example/' },
    ])
    expect(w.findAll('.account-row')).toHaveLength(1)
    expect(w.find('.strip-bar').attributes('aria-expanded')).toBe('true')
    expect(reload).not.toHaveBeenCalled()

    lists.current = []
    await w.find('.btn-remove').trigger('click')
    w.findComponent(ConfirmDialog).vm.$emit('confirm')
    finish()
    await flushPromises()
    expect(reload).toHaveBeenCalledOnce()
  })

  it.each([
    ['one account', 'sign_out', 0],
    ['all accounts', 'sign_out_all', 1],
  ])('a refused sign-out of %s shows why and gives the buttons back', async (_, command, which) => {
    setLocale('fr')
    shellWith({ current: [account('https://a.example', 'ann'), account('https://b.example', 'bob')] }, {
      [command]: () => Promise.reject(`\`${command}\` is not available yet`),
    })
    const w = await mountPanel()
    await unfold(w)
    await (which === 0 ? w.find('.btn-remove') : w.find('.btn-linky')).trigger('click')
    if (which === 1) {
      expect(w.findComponent(ConfirmDialog).props()).toMatchObject({
        title: 'Déconnecter tous les comptes ?',
        confirmLabel: 'Tout déconnecter',
      })
    }
    w.findComponent(ConfirmDialog).vm.$emit('confirm')
    await flushPromises()
    expect(w.find('.error-msg').text()).toBe(`Déconnexion échouée : \`${command}\` is not available yet`)
    expect(w.findAll('button[disabled]')).toHaveLength(0)
    expect(reload).not.toHaveBeenCalled()
    expect(w.findAll('.account-row')).toHaveLength(2)
  })

  it('signs every account out and reloads the page', async () => {
    shellWith({ current: [account('https://a.example', 'ann'), account('https://b.example', 'bob')] })
    const w = await mountPanel()
    await unfold(w)
    await w.find('.btn-linky').trigger('click')
    w.findComponent(ConfirmDialog).vm.$emit('confirm')
    await flushPromises()
    expect(fake.invoked.filter((c) => c.cmd === 'sign_out_all')).toHaveLength(1)
    expect(reload).toHaveBeenCalledOnce()
  })
})

describe('confirm dialog', () => {
  function mountDialog(open: boolean) {
    wrapper = mount(ConfirmDialog, {
      props: { open, title: 'Sure?', message: 'Really.' },
      global: { plugins: [i18n] },
      attachTo: document.body,
    })
    return wrapper
  }

  it('answers Escape and Enter wherever the focus is, only while open', async () => {
    const w = mountDialog(false)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    expect(w.emitted()).toEqual({})
    await w.setProps({ open: true })
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true })
    window.dispatchEvent(enter)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(enter.defaultPrevented).toBe(true)
    expect(w.emitted('confirm')).toHaveLength(1)
    expect(w.emitted('cancel')).toHaveLength(1)
  })

  it('cancels on a click on the backdrop, not inside the panel; default labels and variant', async () => {
    const w = mountDialog(true)
    await w.find('.dialog-panel').trigger('click')
    expect(w.emitted('cancel')).toBeUndefined()
    await w.find('.dialog-backdrop').trigger('click')
    expect(w.emitted('cancel')).toHaveLength(1)
    expect(w.find('.btn-cancel').text()).toBe('Cancel')
    expect(w.find('.btn-confirm').text()).toBe('Confirm')
    expect(w.find('.dialog-panel').classes()).toContain('variant-warning')
  })
})
