import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import VaduSessionCard from '../../src/components/VaduSessionCard.vue'
import VaduSessionList from '../../src/components/VaduSessionList.vue'
import { i18n, setLocale } from '../../src/i18n'
import { newCard, useSessionStore, type RecoveryEntry, type UiSession } from '../../src/stores/session'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

const URL = 'https://app.kestro.example'
const HOST = 'app.kestro.example'
const NOW = Date.parse('2025-03-26T12:00:00.000Z')
const ago = (s: number) => new Date(NOW - s * 1000).toISOString()

let fake: FakeShell
let wrapper: VueWrapper | undefined

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] })
  vi.setSystemTime(NOW)
  fake = installFakeShell()
  setActivePinia(createPinia())
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  removeFakeShell()
  setLocale('en')
})

function session(over: Partial<UiSession> = {}): UiSession {
  return {
    ...newCard('f1', 'd1', URL, HOST),
    fileName: 'report.docx',
    folderName: 'Reports',
    parentFolderId: 'd0',
    parentFolderName: 'Team',
    status: 'editing',
    ...over,
  }
}

function mountCard(s: UiSession) {
  wrapper = mount(VaduSessionCard, { props: { session: s }, global: { plugins: [i18n] } })
  return wrapper
}

const buttons = (w: VueWrapper) => w.findAll('.card-actions button').map((b) => b.text() + (b.attributes('disabled') !== undefined ? ' (disabled)' : ''))

describe('session card by status', () => {
  // [status, extra fields, status text, status class, lock text or null, buttons]
  it.each([
    ['locking', {}, 'Locking...', 'status-pending', null, ['Finish']],
    ['downloading', {}, 'Downloading...', 'status-pending', null, ['Finish']],
    ['downloading', { appName: 'Writer' }, 'Downloading...', 'status-pending',
      'Writer does not lock this file — someone else may edit it at the same time.', ['Finish']],
    ['editing', { locked: true }, 'Editing', 'status-active', 'Locked for others', ['Finish']],
    ['editing', { appName: 'Writer', locked: true }, 'Opened in', 'status-active', 'Locked for others', ['Finish']],
    ['uploading', { appName: 'Writer', locked: true }, 'Uploading', 'status-syncing', 'Locked for others',
      ['Finish (disabled)']],
    ['conflict', {}, 'Conflict detected', 'status-conflict',
      'This file is not locked — someone else may edit it at the same time.', ['Open resolution', 'Finish']],
    ['sync_error', { error: 'Forbidden (403)', lastAttemptAt: ago(120) }, 'An error occurred while uploading',
      'status-sync-error', 'Your changes are kept on your computer. Last attempt 2 min ago.', ['Retry', 'Finish']],
    ['offline', { lastAttemptAt: ago(120), locked: true }, 'Offline', 'status-offline',
      'You can retry the upload as soon as the network is back.', ['Retry', 'Finish']],
    ['error', { error: 'Download failed: timeout' }, 'Could not open the file', 'status-error', null, ['Finish']],
    ['unlocking', {}, 'Unlocking...', 'status-pending', null, ['Finish']],
    ['mystery', {}, 'mystery', 'status-pending', null, ['Finish']],
  ] as const)('%s %j', (status, extra, text, cls, lock, expectedButtons) => {
    const w = mountCard(session({ status: status as UiSession['status'], ...extra }))
    expect(w.find('.status-text').text()).toBe(text)
    expect(w.classes()).toContain(cls)
    expect(w.find('.status-dot').classes()).toContain(cls)
    expect(w.find('.lock-row').exists() ? w.find('.lock-text').text() : null).toBe(lock)
    expect(buttons(w)).toEqual(expectedButtons)
    expect(w.find('.error-message').exists()).toBe(status === 'error')
    expect(w.find('.error-info').exists()).toBe(status === 'sync_error')
  })

  it('shows the application pill in any status, with its tooltip', () => {
    const w = mountCard(session({ status: 'uploading', appName: 'Writer' }))
    const pill = w.find('.app-pill')
    expect(pill.text()).toBe('Writer')
    expect(pill.attributes('title')).toBe('Opened in Writer')
  })

  it('shows an indeterminate bar until the first percentage, then the percentage', async () => {
    const w = mountCard(session({ status: 'uploading' }))
    expect(w.find('.progress-fill').classes()).toContain('indeterminate')
    expect(w.find('.progress-track').attributes('title')).toBeUndefined()
    await w.setProps({ session: session({ status: 'uploading', uploadProgress: 42 }) })
    expect(w.find('.progress-fill').classes()).not.toContain('indeterminate')
    expect(w.find('.progress-fill').attributes('style')).toContain('width: 42%')
    expect(w.find('.progress-track').attributes('title')).toBe('42%')
    // A download under way shows its percentage outside uploads too.
    await w.setProps({ session: session({ status: 'downloading', uploadProgress: 10 }) })
    expect(w.find('.progress-track').exists()).toBe(true)
    await w.setProps({ session: session({ status: 'editing' }) })
    expect(w.find('.progress-track').exists()).toBe(false)
  })

  it('names the save time beside the lock, or on its own line when unlocked', () => {
    const locked = mountCard(session({ locked: true, lastSynced: ago(300) }))
    expect(locked.find('.lock-text').text()).toBe('Locked for others · saved 5 min ago')
    locked.unmount()
    const unlocked = mountCard(session({ lastSynced: ago(300), appName: 'Writer' }))
    expect(unlocked.find('.lock-text').text()).toBe(
      'Writer does not lock this file — someone else may edit it at the same time.',
    )
    expect(unlocked.find('.saved-line').text()).toBe('saved 5 min ago')
  })

  it.each([
    ['en', 'Locked for others · last save 5 min ago', 'Locked for others · saved 5 min ago'],
    ['fr', 'Verrouillé pour les autres · dernier enregistrement il y a 5 min', 'Verrouillé pour les autres · enregistré il y a 5 min'],
  ] as const)('(%s) in conflict names the last save the server got, never a fresh one', async (lang, conflict, editing) => {
    setLocale(lang)
    const w = mountCard(session({ status: 'conflict', locked: true, lastSynced: ago(300) }))
    expect(w.find('.lock-text').text()).toBe(conflict)
    await w.setProps({ session: session({ status: 'conflict', locked: false, lastSynced: ago(300) }) })
    expect(w.find('.saved-line').text()).not.toMatch(/^(saved|enregistré)/)
    await w.setProps({ session: session({ status: 'editing', locked: true, lastSynced: ago(300) }) })
    expect(w.find('.lock-text').text()).toBe(editing)
  })

  it('moves its relative times on every 15 s, in the page language', async () => {
    const w = mountCard(session({ locked: true, lastSynced: ago(50), status: 'uploading' }))
    expect(w.find('.lock-text').text()).toBe('Locked for others · last save just now')
    vi.advanceTimersByTime(15_000)
    await flushPromises()
    expect(w.find('.lock-text').text()).toBe('Locked for others · last save 1 min ago')
    setLocale('fr')
    await flushPromises()
    expect(w.find('.lock-text').text()).toBe('Verrouillé pour les autres · dernier enregistrement il y a 1 min')
    expect(w.find('.status-text').text()).toBe('Envoi en cours')
    w.unmount()
    wrapper = undefined
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['Report.final.DOCX', 'icon', 'docx'],
    ['README', 'badge', '…'],
    ['', 'badge', '…'],
    ['.env', 'badge', 'ENV'],
    ['plan.dwf', 'badge', 'DWF'],
  ])('shows %j with an %s', (fileName, kind, shown) => {
    const w = mountCard(session({ fileName }))
    if (kind === 'icon') {
      expect(w.find('img.file-icon').attributes('alt')).toBe(shown)
      expect(w.find('.file-badge').exists()).toBe(false)
    } else {
      expect(w.find('img').exists()).toBe(false)
      expect(w.find('.file-badge').text()).toBe(shown)
    }
  })

  it.each([
    ['.env', '#0066cc'],
    ['plan.dwf', '#7c5cd6'],
    ['README', '#c0c8d1'],
  ])('colours the badge of %j %s', (fileName, colour) => {
    const w = mountCard(session({ fileName }))
    const style = w.find('.file-badge').attributes('style') ?? ''
    const rgb = colour.match(/\w\w/g)!.map((h) => parseInt(h, 16)).join(', ')
    expect(style.includes(colour) || style.includes(`rgb(${rgb})`)).toBe(true)
  })

  it('links the folder and its parent to the platform, opened outside', async () => {
    const w = mountCard(session())
    const links = w.findAll('.folder-link')
    expect(links.map((l) => [l.text(), l.attributes('title')])).toEqual([
      ['Team', `${URL}/docs/d0`],
      ['Reports', `${URL}/docs/d1`],
    ])
    await links[1].trigger('click')
    expect(fake.opened).toEqual([[`${URL}/docs/d1`]])
  })

  it.each([
    ['without folder name', { folderName: '' }],
    ['without platform URL', { platformUrl: '' }],
  ])('reads "Loading..." under the name %s', (_, over) => {
    const w = mountCard(session(over))
    expect(w.find('.folder-line').exists()).toBe(false)
    expect(w.find('.file-path').text()).toBe('Loading...')
  })

  it('shows one link for a folder without parent, and "Loading..." for an unnamed file', () => {
    const w = mountCard(session({ fileName: '', parentFolderId: null, parentFolderName: null }))
    expect(w.findAll('.folder-link').map((l) => l.text())).toEqual(['Reports'])
    expect(w.find('.path-sep').exists()).toBe(false)
    expect(w.find('.file-name').text()).toBe('Loading...')
  })

  it.each([
    ['en', 'Loading...', 'Could not open the file'],
    ['fr', 'Chargement...', "Impossible d'ouvrir le fichier"],
  ] as const)('(%s) a start that failed before the name came stops reading %j', async (lang, loading, failed) => {
    setLocale(lang)
    const unnamed = { fileName: '', folderName: '', parentFolderName: null }
    const w = mountCard(session({ ...unnamed, status: 'locking' }))
    expect([w.find('.file-name').text(), w.find('.file-path').text()]).toEqual([loading, loading])
    await w.setProps({ session: session({ ...unnamed, status: 'error', error: 'Session expired' }) })
    expect(w.text()).not.toContain(loading)
    expect(w.find('.file-name').text()).toBe(failed)
    expect(w.find('.error-message').text()).toBe('Session expired')
  })

  // A tooltip of the web view itself is drawn outside the page and stays on
  // screen for seconds over the list once Finish removed the card: the card
  // carries its own, which goes with it.
  it('names what Finish does in a tooltip of its own that goes with the card', async () => {
    const store = useSessionStore()
    store.sessions = [session()]
    wrapper = mount(VaduSessionList, { global: { plugins: [i18n] }, attachTo: document.body })
    const finish = wrapper.find('.session-card .finish-btn')
    expect(finish.attributes('title')).toBeUndefined()
    const tip = wrapper.find(`#${finish.attributes('aria-describedby')}`)
    expect(tip.attributes('role')).toBe('tooltip')
    expect(tip.text()).toBe('Close session')
    expect(wrapper.find('.session-card').element.contains(tip.element)).toBe(true)

    store.sessions = []
    await flushPromises()
    expect(document.body.textContent).not.toContain('Close session')
  })

  it('emits its actions without arguments', async () => {
    const w = mountCard(session({ status: 'sync_error', error: 'x' }))
    await w.find('.retry-btn').trigger('click')
    await w.findAll('.finish-btn').at(-1)!.trigger('click')
    expect(Object.keys(w.emitted())).toEqual(expect.arrayContaining(['retry', 'close']))
    expect(w.emitted('retry')).toEqual([[]])
  })
})

describe('session list', () => {
  function mountList() {
    wrapper = mount(VaduSessionList, { global: { plugins: [i18n] } })
    return wrapper
  }
  const entry = (fileId: string, status: RecoveryEntry['status']): RecoveryEntry => ({
    fileId, fileName: `${fileId}.docx`, status, platformUrl: URL, platformHost: HOST, folderId: '0', modifiedBy: null, modifiedAt: null,
    nextVersion: null,
  })

  it('counts the cards and sums conflicts and errors in chips', async () => {
    const store = useSessionStore()
    const w = mountList()
    expect(w.find('.section-header').exists()).toBe(false)
    expect(w.find('.empty-title').text()).toBe('No changes in progress')

    store.sessions = [session({ fileId: 'a' }), session({ fileId: 'b' })]
    await flushPromises()
    expect(w.find('.section-count').text()).toBe('2')
    expect(w.find('.status-summary').exists()).toBe(false)

    store.sessions = [
      session({ fileId: 'a', status: 'conflict' }),
      session({ fileId: 'b', status: 'sync_error' }),
      session({ fileId: 'c', status: 'error' }),
    ]
    await flushPromises()
    expect(w.find('.section-count').text()).toBe('3')
    expect(w.find('.chip-conflict').text()).toBe('1')
    expect(w.find('.chip-conflict').attributes('title')).toBe('1 in conflict')
    expect(w.find('.chip-error').text()).toBe('2')
    expect(w.find('.chip-error').attributes('title')).toBe('2 with errors')
    expect(w.findAll('.session-card')).toHaveLength(3)
  })

  it('passes card actions on by file id and host; Retry goes to the store', async () => {
    const store = useSessionStore()
    store.sessions = [session({ fileId: 'a', status: 'conflict' }), session({ fileId: 'b', status: 'offline' })]
    const w = mountList()
    await w.find('.resolve-btn').trigger('click')
    await w.findAll('.session-card')[0].findAll('.finish-btn').at(-1)!.trigger('click')
    await w.find('.retry-btn').trigger('click')
    expect(w.emitted('openConflict')).toEqual([[{ fileId: 'a', platformHost: HOST }]])
    expect(w.emitted('closeSession')).toEqual([[{ fileId: 'a', platformHost: HOST }]])
    expect(fake.invoked.filter((c) => c.cmd === 'retry_upload').map((c) => c.args)).toEqual([
      { fileId: 'b', platformUrl: URL },
    ])
  })

  it('shows one recovered file in the singular, all sent, without buttons', async () => {
    useSessionStore().setRecoveryReport([entry('a', 'sent')])
    const w = mountList()
    expect(w.find('.recovery-title').text()).toBe('1 file recovered')
    expect(w.find('.recovery-desc').text()).toBe(
      'Your computer stopped before the upload finished. Your changes were found and sent.',
    )
    expect(w.find('.recovery-text').text()).toBe('a.docx · sent')
    expect(w.find('.recovery-dot').classes()).toContain('is-sent')
    expect(w.find('.recovery-row button').exists()).toBe(false)
  })

  // What left the changes unsent: a stop of the computer, or saves made after
  // the session was finished (the document stayed open), or some of each.
  // [files as status and whether saved after the finish, description]
  it.each([
    ['stopped', [['sent', false]], 'Your computer stopped before the upload finished. Your changes were found and sent.'],
    ['finished', [['sent', true]],
      'These changes were saved after their editing session was finished. They were found and sent.'],
    ['finished, one failed', [['sent', true], ['failed', true]],
      'These changes were saved after their editing session was finished. They were found but some could not be sent.'],
    ['of both kinds', [['sent', true], ['sent', false]], 'Changes that had not reached the server were found and sent.'],
  ] as const)('the banner of files %s says so', async (_, files, desc) => {
    useSessionStore().setRecoveryReport(
      files.map(([status, savedAfterFinish], i) => ({ ...entry(`f${i}`, status), savedAfterFinish })),
    )
    const w = mountList()
    expect(w.find('.recovery-desc').text()).toBe(desc)
  })

  it('retries one failed recovered file at a time, and hides the banner while cards exist', async () => {
    let settle!: () => void
    fake = installFakeShell({ commands: { retry_recovery: () => new Promise<void>((r) => (settle = r)) } })
    const store = useSessionStore()
    store.setRecoveryReport([entry('a', 'failed'), entry('b', 'failed'), entry('c', 'conflict')])
    const w = mountList()
    setLocale('fr')
    await flushPromises()
    expect(w.find('.recovery-title').text()).toBe('3 fichiers récupérés')
    expect(w.find('.recovery-desc').text()).toContain('certaines n\'ont pas pu être envoyées')
    const rows = () => w.findAll('.recovery-row')
    await rows()[0].find('button').trigger('click')
    expect(rows().map((r) => [r.find('button').text(), r.find('button').attributes('disabled') !== undefined])).toEqual([
      ['…', true],
      ['Réessayer', true],
      ['Résoudre', false],
    ])
    await rows()[1].find('button').trigger('click')
    settle()
    await flushPromises()
    expect(rows()[0].find('button').text()).toBe('Réessayer')
    expect(fake.invoked.filter((c) => c.cmd === 'retry_recovery').map((c) => c.args)).toEqual([{ fileId: 'a' }])

    await rows()[2].find('button').trigger('click')
    expect(w.emitted('resolveRecovery')).toEqual([['c']])

    store.sessions = [session()]
    await flushPromises()
    expect(w.find('.recovery-block').exists()).toBe(false)
  })

  it('writes a failed recovery retry to the console only', async () => {
    fake = installFakeShell({ commands: { retry_recovery: () => Promise.reject('`retry_recovery` is not available yet') } })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useSessionStore().setRecoveryReport([entry('a', 'failed')])
    const w = mountList()
    await w.find('.recovery-row button').trigger('click')
    await flushPromises()
    expect(error).toHaveBeenCalledWith('Recovery retry failed:', '`retry_recovery` is not available yet')
    expect(w.find('.recovery-row button').text()).toBe('Retry')
    expect(w.find('.recovery-row button').attributes('disabled')).toBeUndefined()
  })
})
