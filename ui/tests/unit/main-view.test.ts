import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import MainWindowView from '../../src/components/MainWindowView.vue'
import { i18n, setLocale } from '../../src/i18n'
import { WINDOW_DESTROYED_EVENT } from '../../src/shell'
import { newCard, useSessionStore, type SessionInfo } from '../../src/stores/session'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

const URL = 'https://app.kestro.example'
const HOST = 'app.kestro.example'

let fake: FakeShell
let wrapper: VueWrapper | undefined
/** The windows the fake shell has open, besides "main". */
let windows: Set<string>

type Commands = NonNullable<Parameters<typeof installFakeShell>[0]>['commands']

function shell(commands: Commands = {}, options: { createFails?: boolean } = {}) {
  windows = new Set()
  fake = installFakeShell({
    commands: {
      start_vadu_session: (a) => sessionInfo(String(a.fileId)),
      flush_pending_vadu_requests: () => 0,
      get_recovery_report: () => [],
      ...commands,
    },
    windowOps: {
      getAllWindows: () => ['main', ...windows],
      create: (_label, args) => {
        if (options.createFails) throw 'a window with the label `conflict` already exists'
        windows.add(String((args as { label: string }).label))
        return null
      },
      isVisible: (label) => {
        if (label && !windows.has(label)) throw 'window not found'
        return true
      },
      close: (label) => {
        if (label) windows.delete(label)
        fake.emit(WINDOW_DESTROYED_EVENT, { label })
        return null
      },
    },
  })
}

function sessionInfo(fileId: string, over: Partial<SessionInfo> = {}): SessionInfo {
  return {
    fileId, replacedFileId: null, fileName: `${fileId}.docx`, localPath: `/c/${fileId}.docx`, appName: null,
    folderId: 'd1', folderName: 'Docs', parentFolderId: null, parentFolderName: null, platformUrl: URL, platformHost: HOST, locked: true,
    ...over,
  }
}

async function mountView() {
  wrapper = mount(MainWindowView, { global: { plugins: [i18n] } })
  await flushPromises()
  return wrapper
}

const sent = () => fake.invoked.map((c) => c.cmd).filter((c) => c !== 'set_tray_status' && c !== 'get_paired_accounts')
const windowOps = () => fake.windowCalls.map((c) => `${c.op}${c.label ? `:${c.label}` : ''}`)
const toConflict = (event: string) => fake.emitted.filter((e) => e.label === 'conflict' && e.event === event)
const shownInConflict = () => toConflict('conflict-session-changed').map((e) => (e.payload as { fileId?: string } | null)?.fileId ?? null)

beforeEach(() => {
  setActivePinia(createPinia())
  shell()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
  removeFakeShell()
  setLocale('en')
})

async function startEdit(fileId: string) {
  fake.emit('vadu-request', { fileId, folderId: '0', platformUrl: URL, platformHost: HOST, nonce: 'n' })
  await flushPromises()
}

async function conflictOn(fileId: string, by: string | null = 'Bob') {
  fake.emit('file-conflict', { fileId, platformHost: HOST, fileName: `${fileId}.docx`, modifiedBy: by, modifiedAt: null, nextVersion: 3 })
  await flushPromises()
}

describe('mounting', () => {
  it('is ready for edit requests only once their listeners are in place', async () => {
    const order: string[] = []
    shell({
      flush_pending_vadu_requests: () => {
        order.push(`flush with vadu-request:${fake.listenerCount('vadu-request')} metadata:${fake.listenerCount('session-metadata')} synced:${fake.listenerCount('file-synced')}`)
        return 2
      },
      get_recovery_report: () => {
        order.push(`recovery with recovery-report:${fake.listenerCount('recovery-report')} conflict:${fake.listenerCount('file-conflict')}`)
        return []
      },
    })
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    await mountView()
    expect(order).toEqual(['flush with vadu-request:1 metadata:1 synced:0', 'recovery with recovery-report:1 conflict:0'])
    expect(sent().slice(0, 3)).toEqual(['set_pairing_mode', 'flush_pending_vadu_requests', 'get_recovery_report'])
    expect(fake.invoked.find((c) => c.cmd === 'set_pairing_mode')?.args).toEqual({ active: false })
    expect(info).toHaveBeenCalledWith('[edit-request] replayed 2 deferred request(s)')
    for (const e of ['file-app-detected', 'file-upload-progress', 'file-download-progress', 'session-ended',
      'file-conflict', 'conflict-popup-ready', 'conflict-resolution-request']) expect(fake.listenerCount(e), e).toBe(1)
  })

  it('goes on when the flush and the report fail, and says nothing of a flush of 0', async () => {
    shell({
      flush_pending_vadu_requests: () => Promise.reject('boom'),
      get_recovery_report: () => Promise.reject('`get_recovery_report` is not available yet'),
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    await mountView()
    expect(warn.mock.calls).toEqual([
      ['Failed to flush pending edit requests:', 'boom'],
      ['Failed to fetch recovery report:', '`get_recovery_report` is not available yet'],
    ])
    expect(info).not.toHaveBeenCalled()
    expect(fake.listenerCount('file-conflict')).toBe(1)
  })

  it('shows the recovery report of the mount only without cards; later reports always replace it', async () => {
    const report = [{ fileId: 'r', fileName: 'r.docx', status: 'sent', platformUrl: URL, platformHost: HOST, folderId: '0', modifiedBy: null, modifiedAt: null, nextVersion: null }]
    shell({ get_recovery_report: () => report })
    const store = useSessionStore()
    store.sessions = [newCard('f1', '0', URL, HOST)]
    await mountView()
    expect(store.recoveredFiles).toEqual([])
    fake.emit('recovery-report', { files: report })
    expect(store.recoveredFiles).toEqual(report)
  })

  it('shows a card for each session the core took up again, before or after the mount, once', async () => {
    shell({ get_resumed_sessions: () => [sessionInfo('early')] })
    const store = useSessionStore()
    await mountView()
    fake.emit('session-resumed', sessionInfo('late', { appName: 'Writer' }))
    fake.emit('session-resumed', sessionInfo('early'))
    expect(store.sessions.map((s) => [s.fileId, s.status, s.fileName, s.locked])).toEqual([
      ['early', 'editing', 'early.docx', true],
      ['late', 'editing', 'late.docx', true],
    ])
    expect(store.sessions[1].appName).toBe('Writer')
  })

  it('shows a conflict its start found before the mount, and opens the conflict window on it', async () => {
    const conflict = { fileId: 'early', platformHost: HOST, fileName: 'early.docx', modifiedBy: 'Marie', modifiedAt: '2024-05-12', nextVersion: 4 }
    shell({ get_resumed_sessions: () => [{ ...sessionInfo('early'), conflict }, { ...sessionInfo('calm'), conflict: null }] })
    const store = useSessionStore()
    await mountView()
    expect(store.sessions.map((s) => [s.fileId, s.status, s.conflictBy, s.conflictAt, s.conflictNextVersion])).toEqual([
      ['early', 'conflict', 'Marie', '2024-05-12', 4],
      ['calm', 'editing', null, null, null],
    ])
    expect(windows.has('conflict')).toBe(true)
  })

  it('after the pairing view came and went, handles each event once and tells the core each time', async () => {
    const w = await mountView()
    w.unmount()
    wrapper = undefined
    expect(sent().at(-1)).toBe('frontend_not_ready')
    for (const e of ['vadu-request', 'file-synced', 'file-conflict', WINDOW_DESTROYED_EVENT]) expect(fake.listenerCount(e), e).toBe(0)
    await mountView()
    await startEdit('f1')
    expect(fake.invoked.filter((c) => c.cmd === 'start_vadu_session')).toHaveLength(1)
    expect(sent().filter((c) => c === 'flush_pending_vadu_requests')).toHaveLength(2)
  })
})

describe('session events', () => {
  it('turns edit requests into cards and follows them to their end', async () => {
    await mountView()
    const store = useSessionStore()
    await startEdit('f1')
    expect(fake.invoked.find((c) => c.cmd === 'start_vadu_session')?.args).toEqual({ fileId: 'f1', folderId: '0', platformUrl: URL })
    const steps: Array<[string, unknown, string]> = [
      ['file-uploading', { fileId: 'f1', platformHost: HOST }, 'uploading'],
      ['file-sync-failed', { fileId: 'f1', platformHost: HOST, error: 'x', final: 'true', offline: 1 }, 'uploading'],
      ['file-sync-failed', { fileId: 'f1', platformHost: HOST, error: 'Forbidden (403)', final: true, offline: false }, 'sync_error'],
      ['file-synced', { fileId: 'f1', platformHost: HOST }, 'editing'],
      ['uploads-offline', { fileIds: ['f1'], files: [{ fileId: 'f1', platformHost: HOST }] }, 'offline'],
      ['uploads-online', { fileIds: ['f1', 7], files: [{ fileId: 'f1', platformHost: HOST }, 7, null] }, 'uploading'],
      ['file-upload-progress', { fileId: 'f1', platformHost: HOST, transferred: 1, total: 4 }, 'uploading'],
    ]
    for (const [event, payload, status] of steps) {
      fake.emit(event, payload)
      expect(store.sessions[0].status, event).toBe(status)
    }
    expect(store.sessions[0].uploadProgress).toBe(25)
    fake.emit('file-app-detected', { fileId: 'f1', platformHost: HOST, appName: 'Writer' })
    expect(store.sessions[0].appName).toBe('Writer')
    fake.emit('session-ended', { fileId: 'f1', platformHost: HOST, reason: 'file-closed' })
    expect(store.sessions).toEqual([])
  })

  it('fills a card from the metadata that arrives before the start answers', async () => {
    let answer!: (v: SessionInfo) => void
    shell({ start_vadu_session: () => new Promise((r) => (answer = r)) })
    await mountView()
    const store = useSessionStore()
    await startEdit('f1')
    fake.emit('session-metadata', { fileId: 'f1', fileName: 'plan.xlsx', folderId: 'd9', folderName: 'Plans', parentFolderId: null, parentFolderName: null, platformUrl: URL, platformHost: HOST, localPath: '/c/plan.xlsx' })
    fake.emit('file-download-progress', { fileId: 'f1', platformHost: HOST, transferred: 5, total: 10 })
    expect(store.sessions[0]).toMatchObject({ status: 'downloading', fileName: 'plan.xlsx', folderName: 'Plans', uploadProgress: 50 })
    answer(sessionInfo('f1', { fileName: 'plan.xlsx' }))
    await flushPromises()
    expect(store.sessions[0].status).toBe('editing')
  })
})

describe('conflict window', () => {
  it('opens on a conflict, queues the next ones, and closes when none is left', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    await mountView()
    const store = useSessionStore()
    await startEdit('a')
    await startEdit('b')
    await conflictOn('a')
    const created = fake.windowCalls.filter((c) => c.op === 'create')
    expect(created).toHaveLength(1)
    expect(created[0].args).toMatchObject({
      label: 'conflict', title: 'Conflict resolution', width: 470, height: 430, center: true, resizable: false,
      decorations: true, alwaysOnTop: true, focus: true, skipTaskbar: false, visibleOnAllWorkspaces: true,
    })
    const shown = windowOps().indexOf('show:conflict')
    expect(windowOps().slice(shown, shown + 4)).toEqual(['show:conflict', 'unminimize:conflict', 'setFocus:conflict', 'requestUserAttention:conflict'])
    expect(fake.windowCalls[shown + 3].args).toEqual({ kind: 'Critical' })
    expect(shownInConflict()).toEqual(['a'])

    // A second conflict waits while the first is on screen.
    await conflictOn('b')
    expect(shownInConflict()).toEqual(['a'])
    expect(store.findSession('b', HOST)?.status).toBe('conflict')

    fake.emit('conflict-resolution-request', { fileId: 'a', platformHost: HOST, action: 'overwrite' })
    await flushPromises()
    expect(toConflict('conflict-resolution-result').map((e) => e.payload)).toEqual([{ ok: true }])
    expect(shownInConflict()).toEqual(['a', 'b'])

    fake.emit('conflict-resolution-request', { fileId: 'b', platformHost: HOST, action: 'keep_remote' })
    await flushPromises()
    expect(shownInConflict()).toEqual(['a', 'b', null])
    expect(windows.has('conflict')).toBe(false)
    expect(fake.windowCalls.filter((c) => c.op === 'create')).toHaveLength(1)

    // Within 5 s a new conflict marks its card only; after that it opens the window again.
    await startEdit('c')
    await conflictOn('c')
    expect(windows.has('conflict')).toBe(false)
    vi.advanceTimersByTime(5000)
    await startEdit('d')
    await conflictOn('d')
    expect(windows.has('conflict')).toBe(true)
    expect(shownInConflict().at(-1)).toBe('d')
  })

  /** Two cards in conflict, the first one on screen. */
  async function twoConflicts() {
    await mountView()
    await startEdit('a')
    await startEdit('b')
    await conflictOn('a')
    await conflictOn('b')
  }

  it('"Open resolution" retargets the window at once, and one window serves quick requests', async () => {
    await twoConflicts()
    const list = wrapper!.findComponent({ name: 'VaduSessionList' })
    list.vm.$emit('openConflict', { fileId: 'b', platformHost: HOST })
    list.vm.$emit('openConflict', { fileId: 'b', platformHost: HOST })
    await flushPromises()
    expect(fake.windowCalls.filter((c) => c.op === 'create')).toHaveLength(1)
    expect(shownInConflict().at(-1)).toBe('b')
  })

  it('finishing the card on screen moves the window on, or closes it', async () => {
    await twoConflicts()
    const list = wrapper!.findComponent({ name: 'VaduSessionList' })
    list.vm.$emit('closeSession', { fileId: 'a', platformHost: HOST })
    await flushPromises()
    expect(shownInConflict().at(-1)).toBe('b')
    fake.emit('session-ended', { fileId: 'b', platformHost: HOST })
    await flushPromises()
    expect(shownInConflict().at(-1)).toBeNull()
    expect(windows.has('conflict')).toBe(false)
  })

  it('answers a failed resolution with the card text and shows the card again', async () => {
    shell({
      start_vadu_session: (a) => sessionInfo(String(a.fileId)),
      resolve_conflict_keep_both: () => Promise.reject('`resolve_conflict_keep_both` is not available yet'),
    })
    await mountView()
    await startEdit('a')
    await conflictOn('a')
    fake.emit('conflict-resolution-request', { fileId: 'a', platformHost: HOST, action: 'keep_both' })
    await flushPromises()
    expect(toConflict('conflict-resolution-result').map((e) => e.payload)).toEqual([
      { ok: false, error: '`resolve_conflict_keep_both` is not available yet' },
    ])
    const last = toConflict('conflict-session-changed').at(-1)?.payload as { status: string; error: string }
    expect(last).toMatchObject({ status: 'conflict', error: '`resolve_conflict_keep_both` is not available yet' })
    expect(windows.has('conflict')).toBe(true)
  })

  it('answers a request for a file it does not know, and moves on', async () => {
    await mountView()
    fake.emit('conflict-resolution-request', { fileId: 'ghost', platformHost: HOST, action: 'overwrite' })
    await flushPromises()
    expect(toConflict('conflict-resolution-result').map((e) => e.payload)).toEqual([
      { ok: false, error: 'Session not found for this conflict.' },
    ])
  })

  it('resolves a recovered file in conflict through the core, the banner following its events', async () => {
    let fail = true
    shell({
      get_recovery_report: () => [{ fileId: 'r', fileName: 'r.docx', status: 'conflict', platformUrl: URL, platformHost: HOST, folderId: '5', modifiedBy: 'Eve', modifiedAt: null, nextVersion: 2 }],
      resolve_recovery_conflict: () => (fail ? Promise.reject('Session not found') : null),
    })
    await mountView()
    const list = wrapper!.findComponent({ name: 'VaduSessionList' })
    list.vm.$emit('resolveRecovery', 'r')
    await flushPromises()
    expect(toConflict('conflict-session-changed').at(-1)?.payload).toEqual({
      ...newCard('r', '5', URL, HOST), fileName: 'r.docx', status: 'conflict', conflictBy: 'Eve', conflictNextVersion: 2,
    })
    fake.emit('conflict-resolution-request', { fileId: 'r', platformHost: HOST, action: 'keep_both' })
    await flushPromises()
    expect(fake.invoked.filter((c) => c.cmd === 'resolve_recovery_conflict').map((c) => c.args)).toEqual([{ fileId: 'r', action: 'keep_both' }])
    expect(toConflict('conflict-resolution-result').at(-1)?.payload).toEqual({ ok: false, error: 'Session not found' })
    expect(toConflict('conflict-session-changed').at(-1)?.payload).toMatchObject({ error: 'Session not found' })

    fail = false
    fake.emit('conflict-resolution-request', { fileId: 'r', platformHost: HOST, action: 'keep_both' })
    await flushPromises()
    expect(toConflict('conflict-resolution-result').at(-1)?.payload).toEqual({ ok: true })
    expect(windows.has('conflict')).toBe(false)
  })

  it('a conflict page that loads with nothing to show is closed at once', async () => {
    await mountView()
    windows.add('conflict')
    fake.emit('conflict-popup-ready')
    await flushPromises()
    expect(shownInConflict()).toEqual([null])
    expect(windows.has('conflict')).toBe(false)
  })

  it('a page that loads late gets the first card in conflict', async () => {
    shell({}, { createFails: true })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await mountView()
    await startEdit('a')
    await conflictOn('a')
    expect(error).toHaveBeenCalledWith('Failed to create conflict window:', 'a window with the label `conflict` already exists')
    windows.add('conflict')
    fake.emit('conflict-popup-ready')
    await flushPromises()
    expect(shownInConflict()).toEqual(['a'])
  })

  it('when the user closes the window, the next conflict opens it again by itself', async () => {
    await mountView()
    await startEdit('a')
    await startEdit('b')
    await conflictOn('a')
    windows.delete('conflict')
    fake.emit(WINDOW_DESTROYED_EVENT, { label: 'conflict' })
    await conflictOn('b')
    expect(fake.windowCalls.filter((c) => c.op === 'create')).toHaveLength(2)
    expect(shownInConflict().at(-1)).toBe('b')
  })
})
