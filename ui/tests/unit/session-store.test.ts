import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import {
  newCard,
  normalizeHost,
  useSessionStore,
  type SessionInfo,
  type SessionStore,
  type UiSession,
} from '../../src/stores/session'
import { installFakeShell, removeFakeShell, type FakeShell } from './fake-shell'

const URL = 'https://app.kestro.example'
const HOST = 'app.kestro.example'
const NOW = '2025-03-26T10:00:00.000Z'

let fake: FakeShell
let store: SessionStore

function deferred<T = unknown>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

function setup(commands: NonNullable<Parameters<typeof installFakeShell>[0]>['commands'] = {}) {
  fake = installFakeShell({ commands })
  setActivePinia(createPinia())
  store = useSessionStore()
}

function card(over: Partial<UiSession> = {}): UiSession {
  return { ...newCard('f1', 'd1', URL, HOST), status: 'editing', ...over }
}

/** The fields of a card of another platform; `platformHost` is what the core's payloads carry for it. */
const of = (host: string, url = `https://${host}`) => ({ platformUrl: url, platformHost: host })

/** Puts the cards in the store and returns the store's reactive copies. */
function seed(...cards: UiSession[]) {
  store.sessions = cards
  return store.sessions
}

function info(over: Partial<SessionInfo> = {}): SessionInfo {
  return {
    fileId: 'f1',
    replacedFileId: null,
    fileName: 'report.docx',
    localPath: '/cache/app.kestro.example/f1/report.docx',
    appName: 'Writer',
    folderId: 'd1',
    folderName: 'Reports',
    parentFolderId: 'd0',
    parentFolderName: 'Team',
    platformUrl: URL,
    platformHost: HOST,
    locked: true,
    ...over,
  }
}

const commandsSent = (name: string) => fake.invoked.filter((c) => c.cmd === name).map((c) => c.args)

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(NOW))
  setup()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  removeFakeShell()
})

describe('normalizeHost', () => {
  it.each([
    ['https://App.Kestro.example/', 'app.kestro.example'],
    ['http://app.kestro.example//', 'app.kestro.example'],
    ['HTTPS://app.kestro.example', 'https://app.kestro.example'],
    ['app.kestro.example:8443/base/', 'app.kestro.example:8443/base'],
    ['https://https://x', 'https://x'],
    ['', ''],
  ])('%j gives %j', (url, host) => {
    expect(normalizeHost(url)).toBe(host)
  })
})

describe('session events', () => {
  type Row = [string, Partial<UiSession>, (s: SessionStore) => void, Partial<UiSession>]
  const rows: Row[] = [
    ['file-uploading', { error: 'x', uploadProgress: 40 }, (s) => s.onFileUploading('f1', HOST),
      { status: 'uploading', error: null, uploadProgress: null }],
    ['upload progress 1 of 3', { status: 'uploading' }, (s) => s.onUploadProgress('f1', 1, 3, HOST),
      { status: 'uploading', uploadProgress: 33 }],
    ['upload progress 1 of 2', { status: 'uploading' }, (s) => s.onUploadProgress('f1', 1, 2, HOST), { uploadProgress: 50 }],
    ['upload progress 2 of 3', { status: 'uploading' }, (s) => s.onUploadProgress('f1', 2, 3, HOST), { uploadProgress: 67 }],
    ['upload progress of an unknown total', { status: 'uploading' }, (s) => s.onUploadProgress('f1', 5, 0, HOST),
      { uploadProgress: 0 }],
    ['download progress short of the total', { status: 'locking' }, (s) => s.onDownloadProgress('f1', 25, 100, HOST),
      { status: 'downloading', uploadProgress: 25 }],
    ['download progress without total', { status: 'locking' }, (s) => s.onDownloadProgress('f1', 25, 0, HOST),
      { status: 'downloading', uploadProgress: null }],
    ['download progress reaching the total', { status: 'downloading', uploadProgress: 90 },
      (s) => s.onDownloadProgress('f1', 100, 100, HOST), { status: 'locking', uploadProgress: null }],
    ['download progress while editing', { status: 'editing' }, (s) => s.onDownloadProgress('f1', 1, 100, HOST),
      { status: 'editing', uploadProgress: null }],
    ['file-synced', { status: 'sync_error', error: 'boom', uploadProgress: 10 }, (s) => s.onFileSynced('f1', HOST),
      { status: 'editing', error: null, uploadProgress: null, lastSynced: NOW, lastAttemptAt: NOW }],
    ['sync failed, offline', { status: 'uploading', uploadProgress: 30 },
      (s) => s.onFileSyncFailed('f1', 'no route', false, true, HOST),
      { status: 'offline', error: null, uploadProgress: null, lastAttemptAt: NOW }],
    ['sync failed for good', { status: 'uploading' }, (s) => s.onFileSyncFailed('f1', 'Forbidden (403)', true, false, HOST),
      { status: 'sync_error', error: 'Forbidden (403)', lastAttemptAt: NOW }],
    ['sync failed, neither final nor offline', { status: 'uploading', uploadProgress: 70, error: null },
      (s) => s.onFileSyncFailed('f1', 'timeout', false, false, HOST),
      { status: 'uploading', error: null, uploadProgress: null, lastAttemptAt: NOW }],
    ['sync failed, final and offline', { status: 'uploading' }, (s) => s.onFileSyncFailed('f1', 'gone', true, true, HOST),
      { status: 'offline', error: null }],
    ['file-conflict', { status: 'uploading', error: 'old', uploadProgress: 5 },
      (s) => s.onFileConflict('f1', 'Bob', '2025-03-26T09:12:00Z', 4, HOST, 'report.docx'),
      { status: 'conflict', conflictBy: 'Bob', conflictAt: '2025-03-26T09:12:00Z', conflictNextVersion: 4,
        error: null, uploadProgress: null, fileName: 'report.docx' }],
    ['file-conflict without details keeps a known name', { fileName: 'mine.txt', conflictBy: 'Old' },
      (s) => s.onFileConflict('f1', undefined, null, undefined, HOST, 'theirs.txt'),
      { fileName: 'mine.txt', conflictBy: null, conflictAt: null, conflictNextVersion: null }],
    ['file-app-detected', { status: 'locking' }, (s) => s.onFileAppDetected('f1', 'Writer', HOST),
      { appName: 'Writer', status: 'locking' }],
    ['metadata fills an unnamed card', { status: 'locking', platformUrl: 'https://APP.kestro.example/' },
      (s) => s.onSessionMetadata({ fileId: 'f1', fileName: 'a.xlsx', folderId: 'd2', folderName: 'Sheets',
        parentFolderId: undefined, platformUrl: URL, platformHost: HOST, localPath: '/c/a.xlsx' }),
      { status: 'locking', fileName: 'a.xlsx', folderId: 'd2', folderName: 'Sheets', parentFolderId: null,
        parentFolderName: null, platformUrl: URL, localPath: '/c/a.xlsx' }],
    ['metadata leaves a named card', { fileName: 'known.xlsx', folderName: 'Kept' },
      (s) => s.onSessionMetadata({ fileId: 'f1', fileName: 'a.xlsx', folderId: 'd2', folderName: 'Sheets',
        platformUrl: URL, platformHost: HOST, localPath: '/c/a.xlsx' }),
      { fileName: 'known.xlsx', folderName: 'Kept' }],
  ]
  it.each(rows)('%s', (_, initial, apply, expected) => {
    const [c] = seed(card(initial))
    apply(store)
    expect(c).toMatchObject(expected)
  })

  it.each([
    ['uploading', 'offline'],
    ['editing', 'offline'],
    ['conflict', 'conflict'],
    // A new save after a final failure waits for the network.
    ['sync_error', 'offline'],
    ['locking', 'locking'],
    ['downloading', 'downloading'],
    ['error', 'error'],
  ] as const)('uploads-offline turns %s into %s', (from, to) => {
    const [c] = seed(card({ status: from, uploadProgress: 12, error: 'Upload failed (500)' }))
    store.onUploadsOffline([{ fileId: 'f1', platformHost: HOST }, { fileId: 'unknown', platformHost: HOST }])
    expect(c.status).toBe(to)
    expect(c.uploadProgress).toBe(to === 'offline' ? null : 12)
    expect(c.error).toBe(to === 'offline' ? null : 'Upload failed (500)')
  })

  it('uploads-online resumes only offline cards and keeps their progress', () => {
    const [offline, editing] = seed(
      card({ fileId: 'a', status: 'offline', error: 'x', uploadProgress: 20 }),
      card({ fileId: 'b', status: 'editing' }),
    )
    store.onUploadsOnline(['a', 'b'].map((fileId) => ({ fileId, platformHost: HOST })))
    expect(offline).toMatchObject({ status: 'uploading', error: null, uploadProgress: 20 })
    expect(editing.status).toBe('editing')
  })

  it('an event reaches only the card of its host, never another platform\'s card of that id', () => {
    const [first, second] = seed(card(of('one.example')), card(of('two.example:8443', 'https://Two.example:8443/base/')))
    store.onFileUploading('f1', 'two.example:8443')
    expect([first.status, second.status]).toEqual(['editing', 'uploading'])
    // A host the cards do not carry names no card, though the id is theirs.
    store.onFileConflict('f1', null, null, null, 'two.example', null)
    store.onUploadsOffline([{ fileId: 'f1', platformHost: 'three.example' }])
    store.onSessionEnded('f1', 'three.example')
    expect([first.status, second.status]).toEqual(['editing', 'uploading'])
    store.onUploadsOffline([{ fileId: 'f1', platformHost: 'one.example' }])
    expect([first.status, second.status]).toEqual(['offline', 'uploading'])
  })

  it('session-ended removes the cards of that file on the found card host only', () => {
    seed(
      card({ fileId: 'f1', ...of('one.example') }),
      card({ fileId: 'f2', ...of('one.example') }),
      card({ fileId: 'f1', ...of('two.example') }),
    )
    store.onSessionEnded('f1', 'two.example')
    expect(store.sessions.map((s) => `${s.fileId}@${s.platformHost}`)).toEqual([
      'f1@one.example',
      'f2@one.example',
    ])
  })
})

describe('start of an edit', () => {
  it('creates a locking card that metadata names and the answer turns to editing', async () => {
    const answer = deferred<SessionInfo>()
    setup({ start_vadu_session: () => answer.promise })
    store.setRecoveryReport([
      { fileId: 'r', fileName: 'r.txt', status: 'sent', platformUrl: URL, platformHost: HOST, folderId: '0', modifiedBy: null,
        modifiedAt: null, nextVersion: null },
    ])
    const done = store.startVaduSession('f1', '0', URL, HOST)
    expect(store.recoveredFiles).toEqual([])
    expect(store.sessions).toEqual([newCard('f1', '0', URL, HOST)])

    store.onSessionMetadata({ fileId: 'f1', fileName: 'report.docx', folderId: 'd1', folderName: 'Reports',
      platformUrl: URL, platformHost: HOST, localPath: '/cache/report.docx' })
    store.onDownloadProgress('f1', 10, 40, HOST)
    expect(store.sessions[0]).toMatchObject({ status: 'downloading', fileName: 'report.docx', uploadProgress: 25 })

    answer.resolve(info({ fileId: 'ignored-id', platformUrl: 'https://app.kestro.example/' }))
    await done
    expect(commandsSent('start_vadu_session')).toEqual([{ fileId: 'f1', folderId: '0', platformUrl: URL }])
    expect(store.sessions).toEqual([
      {
        ...newCard('f1', 'd1', 'https://app.kestro.example/', HOST),
        fileName: 'report.docx',
        localPath: '/cache/app.kestro.example/f1/report.docx',
        appName: 'Writer',
        folderName: 'Reports',
        parentFolderId: 'd0',
        parentFolderName: 'Team',
        status: 'editing',
        locked: true,
        // The download's percentage stays until an upload replaces it.
        uploadProgress: 25,
      },
    ])
  })

  it('a failed start shows the core text on the card', async () => {
    setup({ start_vadu_session: () => Promise.reject('`start_vadu_session` is not available yet') })
    await store.startVaduSession('f1', '0', URL, HOST)
    expect(store.sessions[0]).toMatchObject({ status: 'error', error: '`start_vadu_session` is not available yet' })
  })

  it('a second request for an open card only brings the file to the front', async () => {
    setup({ focus_vadu_session: () => Promise.reject('Session not found') })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    seed(card({ status: 'uploading' }))
    store.setRecoveryReport([
      { fileId: 'r', fileName: 'r', status: 'failed', platformUrl: URL, platformHost: HOST, folderId: '0', modifiedBy: null,
        modifiedAt: null, nextVersion: null },
    ])
    await store.startVaduSession('f1', '0', 'https://app.kestro.example/', HOST)
    expect(store.sessions).toHaveLength(1)
    expect(store.recoveredFiles).toEqual([])
    expect(commandsSent('focus_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: 'https://app.kestro.example/' }])
    expect(commandsSent('start_vadu_session')).toEqual([])
    expect(warn).toHaveBeenCalledWith('Could not focus the existing session:', 'Session not found')
  })

  it('a request for a card in error replaces it by a new card at the end', async () => {
    setup({ start_vadu_session: () => info() })
    seed(card({ status: 'error', error: 'Download failed' }), card({ fileId: 'other' }))
    await store.startVaduSession('f1', '0', URL, HOST)
    expect(store.sessions.map((s) => [s.fileId, s.status])).toEqual([
      ['other', 'editing'],
      ['f1', 'editing'],
    ])
  })

  it('a session the core moved to a new id takes the place of the earlier card of its platform only', async () => {
    setup({ start_vadu_session: () => info({ fileId: 'new', replacedFileId: 'old' }) })
    // Another platform's card with the same file id comes first: it stays.
    seed(card({ fileId: 'old', ...of('elsewhere.example') }), card({ fileId: 'old' }))
    await store.startVaduSession('new', 'd1', URL, HOST)
    expect(store.sessions.map((s) => `${s.fileId}@${s.platformHost}`)).toEqual([
      'old@elsewhere.example',
      'new@app.kestro.example',
    ])
  })

  it('a card finished while opening stays gone, and its late start is ended', async () => {
    const answers = [deferred<SessionInfo>(), deferred<SessionInfo>()]
    let n = 0
    setup({ start_vadu_session: () => answers[n++].promise })
    const locking = store.startVaduSession('f1', '0', URL, HOST)
    const downloading = store.startVaduSession('f2', '0', URL, HOST)
    store.onDownloadProgress('f2', 1, 10, HOST)

    await store.stopVaduSession('f1', HOST)
    await store.stopVaduSession('f2', HOST)
    // The core has nothing to stop for a download under way.
    expect(commandsSent('stop_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: URL }])
    expect(store.sessions).toEqual([])

    answers[0].resolve(info({ fileId: 'f1' }))
    answers[1].resolve(info({ fileId: 'f2' }))
    await Promise.all([locking, downloading])
    expect(store.sessions).toEqual([])
    expect(commandsSent('stop_vadu_session')).toEqual([
      { fileId: 'f1', platformUrl: URL },
      { fileId: 'f1', platformUrl: URL },
      { fileId: 'f2', platformUrl: URL },
    ])
  })
})

describe('end, retry and resolution', () => {
  it.each(['editing', 'uploading', 'conflict', 'sync_error', 'offline', 'error', 'locking'] as const)(
    'finishing a card in %s removes it and stops the core session',
    async (status) => {
      seed(card({ status }), card({ fileId: 'f1', ...of('two.example') }))
      await store.stopVaduSession('f1', HOST)
      expect(store.sessions.map((s) => s.platformUrl)).toEqual(['https://two.example'])
      expect(commandsSent('stop_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: URL }])
    },
  )

  it('a failed stop is only written to the console', async () => {
    setup({ stop_vadu_session: () => Promise.reject('boom') })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    seed(card())
    await store.stopVaduSession('f1', HOST)
    expect(error).toHaveBeenCalledWith('Failed to stop remote session f1:', 'boom')
    await store.stopVaduSession('none', HOST)
    expect(commandsSent('stop_vadu_session')).toHaveLength(1)
  })

  it('a retry sends the card uploading, and back to sync_error with the text when refused', async () => {
    const answer = deferred()
    setup({ retry_upload: () => answer.promise })
    const [c] = seed(card({ status: 'sync_error', error: 'old', uploadProgress: 3 }))
    const done = store.retryUpload('f1', HOST)
    expect(c).toMatchObject({ status: 'uploading', error: null, uploadProgress: null })
    answer.reject('`retry_upload` is not available yet')
    await done
    expect(c).toMatchObject({ status: 'sync_error', error: '`retry_upload` is not available yet', lastAttemptAt: NOW })
    expect(commandsSent('retry_upload')).toEqual([{ fileId: 'f1', platformUrl: URL }])
  })

  it.each([
    ['overwrite', 'resolve_conflict_overwrite', 'uploading'],
    ['keep_remote', 'resolve_conflict_keep_remote', 'downloading'],
  ] as const)('%s goes through %s while %s, then editing', async (action, command, during) => {
    const answer = deferred()
    setup({ [command]: () => answer.promise })
    const [c] = seed(card({ status: 'conflict', conflictBy: 'Bob', error: 'x', uploadProgress: 9 }))
    const done = store.resolveConflict('f1', HOST, action)
    expect(c).toMatchObject({ status: during, error: null, uploadProgress: null })
    // Events in between do not decide the outcome.
    store.onFileUploading('f1', HOST)
    store.onUploadProgress('f1', 1, 2, HOST)
    answer.resolve(null)
    await done
    expect(c).toMatchObject({ status: 'editing', uploadProgress: null, lastSynced: NOW, conflictBy: 'Bob' })
    expect(commandsSent(command)).toEqual([{ fileId: 'f1', platformUrl: URL }])
  })

  it('a refused resolution returns the card to conflict with the text', async () => {
    setup({ resolve_conflict_overwrite: () => Promise.reject('Upload failed (500): oops') })
    const [c] = seed(card({ status: 'conflict' }))
    await store.resolveConflict('f1', HOST, 'overwrite')
    expect(c).toMatchObject({ status: 'conflict', error: 'Upload failed (500): oops', uploadProgress: null })
  })

  it.each([
    ['appends the copy card', [] as UiSession[], ['f1', 'copy']],
    ['updates an existing copy card in place', [card({ fileId: 'copy', status: 'error', error: 'x' })], ['copy', 'f1']],
  ])('keep both %s and updates the original', async (_, others, order) => {
    const copy = info({ fileId: 'copy', fileName: 'report — version 4 from 26-03-2025 11h00.docx', locked: false,
      appName: undefined, parentFolderId: undefined, parentFolderName: undefined })
    setup({
      resolve_conflict_keep_both: () => ({ originalSession: info({ localPath: '/cache/again.docx' }), newSession: copy }),
    })
    seed(...others, card({ status: 'conflict', conflictBy: 'Bob', conflictNextVersion: 4 }))
    await store.resolveConflict('f1', HOST, 'keep_both')
    expect(store.sessions.map((s) => s.fileId)).toEqual(order)
    expect(store.findSession('f1', HOST)).toMatchObject({
      status: 'editing', localPath: '/cache/again.docx', lastSynced: NOW, conflictBy: 'Bob', conflictNextVersion: 4,
    })
    expect(store.findSession('copy', HOST)).toEqual({
      ...newCard('copy', 'd1', URL, HOST),
      fileName: copy.fileName,
      localPath: copy.localPath,
      folderName: 'Reports',
      status: 'editing',
      lastSynced: NOW,
      lastAttemptAt: NOW,
    })
  })

  it('actions and events for a file without a card change nothing', async () => {
    seed(card())
    const before = JSON.stringify(store.sessions)
    await store.retryUpload('x', HOST)
    await store.resolveConflict('x', HOST, 'overwrite')
    await store.stopVaduSession('x', HOST)
    // The id of a card, of another platform.
    await store.retryUpload('f1', 'other.example')
    await store.resolveConflict('f1', 'other.example', 'overwrite')
    await store.stopVaduSession('f1', 'other.example')
    store.onFileSyncFailed('x', 'e', true, false, HOST)
    store.onSessionEnded('x', HOST)
    expect(JSON.stringify(store.sessions)).toBe(before)
    expect(fake.invoked.filter((c) => c.cmd !== 'set_tray_status')).toEqual([])
  })
})

describe('tray status', () => {
  const trayCalls = () => commandsSent('set_tray_status')

  it('is sent once per turn after a change, errors before offline', async () => {
    await nextTick()
    expect(trayCalls()).toEqual([])
    const cards = seed(
      card({ fileId: 'a', status: 'sync_error' }),
      card({ fileId: 'b', status: 'sync_error' }),
      card({ fileId: 'c', status: 'offline' }),
    )
    await nextTick()
    expect(trayCalls()).toEqual([{ status: 'error', count: 2 }])

    cards[0].status = 'editing'
    cards[1].status = 'editing'
    await nextTick()
    expect(trayCalls().at(-1)).toEqual({ status: 'offline', count: 0 })
    expect(trayCalls()).toHaveLength(2)

    store.onUploadProgress('c', 1, 4, HOST)
    await nextTick()
    expect(trayCalls()).toHaveLength(2)

    await store.stopVaduSession('a', HOST)
    await store.stopVaduSession('b', HOST)
    await store.stopVaduSession('c', HOST)
    await flushPromises()
    expect(trayCalls().at(-1)).toEqual({ status: 'ok', count: 0 })
  })

  it('is sent again only when the status or the count differs from the one sent last', async () => {
    const cards = seed(card({ fileId: 'a' }), card({ fileId: 'b' }))
    await nextTick()
    expect(trayCalls()).toEqual([{ status: 'ok', count: 0 }])
    // A save of each: every event changes its card, none the tray.
    for (const id of ['a', 'b']) {
      store.onFileUploading(id, HOST)
      await nextTick()
      for (const sent of [1, 2, 3, 4]) {
        store.onUploadProgress(id, sent, 4, HOST)
        await nextTick()
      }
      store.onFileSynced(id, HOST)
      await nextTick()
    }
    expect(trayCalls()).toHaveLength(1)

    const steps: Array<[string, () => void, { status: string; count: number } | null]> = [
      ['a fails for good', () => store.onFileSyncFailed('a', 'e', true, false, HOST), { status: 'error', count: 1 }],
      ['b fails for good', () => store.onFileSyncFailed('b', 'e', true, false, HOST), { status: 'error', count: 2 }],
      ['b goes offline', () => store.onFileSyncFailed('b', 'e', false, true, HOST), { status: 'error', count: 1 }],
      ['a fails again', () => store.onFileSyncFailed('a', 'e2', true, false, HOST), null],
      ['a is saved', () => store.onFileSynced('a', HOST), { status: 'offline', count: 0 }],
      ['offline again', () => store.onUploadsOffline([{ fileId: 'b', platformHost: HOST }]), null],
      ['b is back', () => store.onUploadsOnline([{ fileId: 'b', platformHost: HOST }]), { status: 'ok', count: 0 }],
      ['b is renamed', () => (cards[1].fileName = 'other.docx'), null],
    ]
    for (const [what, step, sent] of steps) {
      const before = trayCalls().length
      step()
      await nextTick()
      expect(trayCalls().slice(before), what).toEqual(sent ? [sent] : [])
    }
  })

  it('after a call that failed, the next change sends the status again', async () => {
    let refuse = true
    setup({
      set_tray_status: () => {
        if (refuse) throw new Error('no tray')
        return null
      },
    })
    const cards = seed(card({ status: 'sync_error' }))
    await nextTick()
    await flushPromises()
    refuse = false
    cards[0].uploadProgress = 10
    await nextTick()
    expect(trayCalls()).toEqual([
      { status: 'error', count: 1 },
      { status: 'error', count: 1 },
    ])
    cards[0].uploadProgress = 20
    await nextTick()
    await flushPromises()
    expect(trayCalls()).toHaveLength(2)
  })
})

describe('two platforms sharing a file id', () => {
  const A = { url: 'https://a.example', host: 'a.example' }
  // The core's key of a URL with a port and a path is its host alone.
  const B = { url: 'https://B.example:8443/base/', host: 'b.example' }

  function twoCards() {
    setup({
      start_vadu_session: (args) => {
        const { platformUrl } = args as { platformUrl: string }
        return info({ platformUrl, platformHost: platformUrl === A.url ? A.host : B.host })
      },
      resolve_conflict_keep_both: () => ({
        originalSession: info({ ...of(B.host, B.url), localPath: '/cache/b/f1' }),
        newSession: info({ fileId: 'copy', ...of(B.host, B.url) }),
      }),
    })
  }

  it('a request from the second platform opens its own card instead of focusing the first', async () => {
    twoCards()
    await store.startVaduSession('f1', '0', A.url, A.host)
    await store.startVaduSession('f1', '0', B.url, B.host)
    expect(store.sessions.map((s) => [s.platformHost, s.status])).toEqual([
      [A.host, 'editing'],
      [B.host, 'editing'],
    ])
    expect(commandsSent('focus_vadu_session')).toEqual([])
    expect(commandsSent('start_vadu_session').map((a) => (a as { platformUrl: string }).platformUrl)).toEqual([
      A.url,
      B.url,
    ])
    // A second request from either now focuses that platform's session.
    await store.startVaduSession('f1', '0', B.url, B.host)
    expect(commandsSent('focus_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: B.url }])
  })

  type Road = [string, (s: SessionStore) => void | Promise<void>, Partial<UiSession> | 'gone']
  const roads: Road[] = [
    ['file-uploading', (s) => s.onFileUploading('f1', B.host), { status: 'uploading' }],
    ['upload progress', (s) => s.onUploadProgress('f1', 1, 4, B.host), { uploadProgress: 25 }],
    ['file-synced', (s) => s.onFileSynced('f1', B.host), { lastSynced: NOW }],
    ['file-sync-failed', (s) => s.onFileSyncFailed('f1', 'Forbidden (403)', true, false, B.host),
      { status: 'sync_error', error: 'Forbidden (403)' }],
    ['file-conflict', (s) => s.onFileConflict('f1', 'Bob', null, 2, B.host, null), { status: 'conflict', conflictBy: 'Bob' }],
    ['file-app-detected', (s) => s.onFileAppDetected('f1', 'Calc', B.host), { appName: 'Calc' }],
    ['uploads-offline', (s) => s.onUploadsOffline([{ fileId: 'f1', platformHost: B.host }]), { status: 'offline' }],
    ['session-ended', (s) => s.onSessionEnded('f1', B.host), 'gone'],
    ['stop', (s) => s.stopVaduSession('f1', B.host), 'gone'],
    ['retry', (s) => s.retryUpload('f1', B.host), { status: 'uploading' }],
    ['overwrite', (s) => s.resolveConflict('f1', B.host, 'overwrite'), { status: 'editing', lastSynced: NOW }],
    ['keep both', (s) => s.resolveConflict('f1', B.host, 'keep_both'), { localPath: '/cache/b/f1' }],
  ]
  it.each(roads)('%s reaches only the second platform\'s card', async (_, road, expected) => {
    twoCards()
    const [a, b] = seed(
      card({ ...of(A.host, A.url), localPath: '/cache/a/f1' }),
      card({ ...of(B.host, B.url), localPath: '/cache/b0/f1' }),
    )
    const before = JSON.stringify(a)
    await road(store)
    expect(JSON.stringify(a)).toBe(before)
    expect(store.sessions[0]).toBe(a)
    if (expected === 'gone') expect(store.findSession('f1', B.host)).toBeUndefined()
    else expect(b).toMatchObject(expected)
    for (const c of fake.invoked.filter((c) => c.cmd !== 'set_tray_status'))
      expect((c.args as { platformUrl: string }).platformUrl).toBe(B.url)
  })

  it('metadata names only the card of its host', () => {
    const [a, b] = seed(card({ ...of(A.host, A.url), fileName: '' }), card({ ...of(B.host, B.url), fileName: '' }))
    store.onSessionMetadata({ fileId: 'f1', fileName: 'b.docx', folderId: 'd', folderName: 'D', platformUrl: B.url,
      platformHost: B.host, localPath: '/c/b.docx' })
    expect([a.fileName, b.fileName]).toEqual(['', 'b.docx'])
  })
})
