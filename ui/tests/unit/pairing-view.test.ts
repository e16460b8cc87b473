import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import PairingView from '../../src/components/PairingView.vue'
import { i18n, setLocale } from '../../src/i18n'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

let fake: FakeShell
let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
  removeFakeShell()
  setLocale('en')
})

type Reply = (args: Record<string, unknown>) => unknown

function start(options: { pair?: Reply; clipboard?: () => Promise<string>; canCancel?: boolean } = {}) {
  fake = installFakeShell({ commands: { pair_with_code: options.pair ?? (() => ({ platform: 'https://a.example', login: 'ann' })) } })
  if (options.clipboard) fake.internals.clipboardReadText = options.clipboard
  wrapper = mount(PairingView, {
    props: { canCancel: options.canCancel ?? false },
    global: { plugins: [i18n] },
    attachTo: document.body,
  })
  return wrapper
}

const field = (w: VueWrapper) => w.find<HTMLInputElement>('#pairing-code')
const pairCalls = () => fake.invoked.filter((c) => c.cmd === 'pair_with_code').map((c) => c.args.code)

/** Types as a keyboard does: one character at a time, each through the field's own limit. */
async function type(w: VueWrapper, text: string) {
  const input = field(w)
  for (const ch of text) {
    const el = input.element
    if (el.value.length < 8) await input.setValue(el.value + ch)
  }
  await flushPromises()
}

describe('pairing field', () => {
  it('keeps the eight characters upper-cased without blank or hyphen, and submits once by itself', async () => {
    const w = start()
    await type(w, 'ab12-cd 34')
    expect(pairCalls()).toEqual(['AB12CD34'])
    expect(w.emitted('paired')).toHaveLength(1)
    expect(field(w).element.value).toBe('')
    expect(w.find('.msg.success').text()).toBe('Paired as ann')
  })

  it('a code pasted from the keyboard is cut by the field first and is then too short', async () => {
    const w = start()
    const input = field(w)
    expect(input.attributes('maxlength')).toBe('8')
    // What the field keeps of "ABCD EFGH": its first eight characters.
    await input.setValue('abcd efg')
    await flushPromises()
    expect(input.element.value).toBe('ABCDEFG')
    expect(pairCalls()).toEqual([])
  })

  it.each(['AB_D1234', 'ABÉD1234'])('an 8-character code with %s enables the button but is not sent by itself', async (code) => {
    const w = start()
    await field(w).setValue(code)
    await flushPromises()
    expect(pairCalls()).toEqual([])
    const button = w.find('.btn-primary')
    expect(button.attributes('disabled')).toBeUndefined()
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(pairCalls()).toEqual([code])
  })

  it('takes the focus and turns pairing mode on while shown', async () => {
    const w = start()
    await flushPromises()
    expect(document.activeElement).toBe(field(w).element)
    expect(fake.invoked.filter((c) => c.cmd === 'set_pairing_mode').map((c) => c.args)).toEqual([{ active: true }])
    w.unmount()
    wrapper = undefined
    expect(fake.invoked.filter((c) => c.cmd === 'set_pairing_mode').map((c) => c.args)).toEqual([
      { active: true },
      { active: false },
    ])
  })
})

describe('paste button', () => {
  it('normalises the clipboard text and submits a complete code at once', async () => {
    const w = start({ clipboard: async () => 'ab12-cd34\n' })
    await w.find('.btn-paste').trigger('click')
    await flushPromises()
    expect(pairCalls()).toEqual(['AB12CD34'])
  })

  it('shows a longer text whole, sends nothing until it is shortened to 8', async () => {
    const w = start({ clipboard: async () => 'ab12 cd34 ef' })
    await w.find('.btn-paste').trigger('click')
    await flushPromises()
    expect(field(w).element.value).toBe('AB12CD34EF')
    expect(w.find('.btn-primary').attributes('disabled')).toBeDefined()
    expect(pairCalls()).toEqual([])
    await field(w).setValue('AB12CD34')
    await flushPromises()
    expect(pairCalls()).toEqual(['AB12CD34'])
  })

  it('says so when the clipboard cannot be read, keeping the field', async () => {
    const w = start({ clipboard: () => Promise.reject('no text') })
    await field(w).setValue('AB12')
    await w.find('.btn-paste').trigger('click')
    await flushPromises()
    expect(w.find('.msg.error').text()).toBe('Could not access the clipboard.')
    expect(w.find('.details-toggle').exists()).toBe(false)
    expect(field(w).element.value).toBe('AB12')
  })
})

describe('submission', () => {
  it('disables the form while the code is out', async () => {
    let answer!: (v: unknown) => void
    const w = start({ pair: () => new Promise((r) => (answer = r)) })
    await field(w).setValue('AB12CD34')
    await flushPromises()
    expect(w.find('.btn-primary').text()).toBe('Pairing…')
    expect(field(w).attributes('disabled')).toBeDefined()
    expect(w.find('.btn-paste').attributes('disabled')).toBeDefined()
    answer({ platform: 'https://App.example/base', login: null })
    await flushPromises()
    expect(w.find('.msg.success').text()).toBe('Paired on App.example/base')
    expect(w.find('.btn-primary').text()).toBe('Pair')
  })

  it('explains a refused token exchange, with its details behind a toggle, and sends an unchanged code only on request', async () => {
    const body = { error: 'invalid.grant in /oauth2/token', error_description: 'code verifier mismatch' }
    const w = start({ pair: () => Promise.reject(`oauth token exchange failed (400): ${JSON.stringify(body)}`) })
    await field(w).setValue('AB12CD34')
    await flushPromises()
    const box = w.find('.msg.error')
    expect(box.find('.msg-summary').text()).toBe(
      'OAuth exchange rejected by the platform (invalid.grant) — PKCE verification failed. See details.',
    )
    expect(box.find('.details-toggle').text()).toBe('Show technical details')
    expect(box.find('.msg-details').exists()).toBe(false)
    await box.find('.details-toggle').trigger('click')
    expect(w.find('.msg-details').text()).toBe(JSON.stringify(body, null, 2))
    expect(w.find('.details-toggle').text()).toBe('Hide details')
    expect(field(w).element.value).toBe('AB12CD34')
    expect(document.activeElement).toBe(field(w).element)
    expect(pairCalls()).toHaveLength(1)

    await w.find('.btn-primary').trigger('click')
    await flushPromises()
    expect(pairCalls()).toHaveLength(2)
    // A new submission hides the details again.
    expect(w.find('.msg-details').exists()).toBe(false)
  })

  it('shows any other refusal as it came, in the page language around it', async () => {
    setLocale('fr')
    const w = start({ pair: () => Promise.reject('Code inconnu — vérifiez-le puis réessayez.') })
    await field(w).setValue('AB12CD34')
    await flushPromises()
    expect(w.find('.msg-summary').text()).toBe('Code inconnu — vérifiez-le puis réessayez.')
    expect(w.find('.details-toggle').exists()).toBe(false)
    expect(w.find('.btn-primary').text()).toBe('Appairer')
  })
})

describe('close button', () => {
  it('returns to the main view when an account is paired', async () => {
    const w = start({ canCancel: true })
    await w.find('.btn-close').trigger('click')
    expect(w.emitted('cancel')).toHaveLength(1)
    expect(fake.windowCalls).toEqual([])
  })

  it('hides the panel otherwise, the view staying', async () => {
    const w = start({ canCancel: false })
    expect(w.find('.btn-close').attributes('title')).toBe('Close (the agent stays active in the system tray)')
    await w.find('.btn-close').trigger('click')
    expect(w.emitted('cancel')).toBeUndefined()
    expect(fake.windowCalls).toEqual([{ label: null, op: 'hide' }])
  })
})
