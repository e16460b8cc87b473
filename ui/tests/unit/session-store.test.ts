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
  return { ...newCard('f1', 'd1', URL), status: 'editing', ...over }
}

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
        parentFolderId: undefined, platformUrl: URL, localPath: '/c/a.xlsx' }),
      { status: 'locking', fileName: 'a.xlsx', folderId: 'd2', folderName: 'Sheets', parentFolderId: null,
        parentFolderName: null, platformUrl: URL, localPath: '/c/a.xlsx' }],
    ['metadata leaves a named card', { fileName: 'known.xlsx', folderName: 'Kept' },
      (s) => s.onSessionMetadata({ fileId: 'f1', fileName: 'a.xlsx', folderId: 'd2', folderName: 'Sheets',
        platformUrl: URL, localPath: '/c/a.xlsx' }),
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
    ['sync_error', 'sync_error'],
    ['locking', 'locking'],
    ['downloading', 'downloading'],
    ['error', 'error'],
  ] as const)('uploads-offline turns %s into %s', (from, to) => {
    const [c] = seed(card({ status: from, uploadProgress: 12 }))
    store.onUploadsOffline(['f1', 'unknown'])
    expect(c.status).toBe(to)
    expect(c.uploadProgress).toBe(to === 'offline' ? null : 12)
  })

  it('uploads-online resumes only offline cards and keeps their progress', () => {
    const [offline, editing] = seed(
      card({ fileId: 'a', status: 'offline', error: 'x', uploadProgress: 20 }),
      card({ fileId: 'b', status: 'editing' }),
    )
    store.onUploadsOnline(['a', 'b'])
    expect(offline).toMatchObject({ status: 'uploading', error: null, uploadProgress: 20 })
    expect(editing.status).toBe('editing')
  })

  it('finds the card by its host first, and by its file id when no host matches', () => {
    const [first, second] = seed(
      card({ platformUrl: 'https://one.example', status: 'editing' }),
      card({ platformUrl: 'https://two.example/', status: 'editing' }),
    )
    store.onFileUploading('f1', 'two.example')
    expect([first.status, second.status]).toEqual(['editing', 'uploading'])
    // A platform URL with a port or a path never matches the event's host.
    store.onFileConflict('f1', null, null, null, 'two.example:8443', null)
    expect([first.status, second.status]).toEqual(['conflict', 'uploading'])
    store.onFileSynced('nobody', 'two.example')
    expect(store.sessions).toHaveLength(2)
  })

  it('session-ended removes the cards of that file on the found card host only', () => {
    seed(
      card({ fileId: 'f1', platformUrl: 'https://one.example' }),
      card({ fileId: 'f2', platformUrl: 'https://one.example' }),
      card({ fileId: 'f1', platformUrl: 'https://two.example' }),
    )
    store.onSessionEnded('f1', 'two.example')
    expect(store.sessions.map((s) => `${s.fileId}@${normalizeHost(s.platformUrl)}`)).toEqual([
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
      { fileId: 'r', fileName: 'r.txt', status: 'sent', platformUrl: URL, folderId: '0', modifiedBy: null,
        modifiedAt: null, nextVersion: null },
    ])
    const done = store.startVaduSession('f1', '0', URL)
    expect(store.recoveredFiles).toEqual([])
    expect(store.sessions).toEqual([newCard('f1', '0', URL)])

    store.onSessionMetadata({ fileId: 'f1', fileName: 'report.docx', folderId: 'd1', folderName: 'Reports',
      platformUrl: URL, localPath: '/cache/report.docx' })
    store.onDownloadProgress('f1', 10, 40, HOST)
    expect(store.sessions[0]).toMatchObject({ status: 'downloading', fileName: 'report.docx', uploadProgress: 25 })

    answer.resolve(info({ fileId: 'ignored-id', platformUrl: 'https://app.kestro.example/' }))
    await done
    expect(commandsSent('start_vadu_session')).toEqual([{ fileId: 'f1', folderId: '0', platformUrl: URL }])
    expect(store.sessions).toEqual([
      {
        ...newCard('f1', 'd1', 'https://app.kestro.example/'),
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
    await store.startVaduSession('f1', '0', URL)
    expect(store.sessions[0]).toMatchObject({ status: 'error', error: '`start_vadu_session` is not available yet' })
  })

  it('a second request for an open card only brings the file to the front', async () => {
    setup({ focus_vadu_session: () => Promise.reject('Session not found') })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    seed(card({ status: 'uploading' }))
    store.setRecoveryReport([
      { fileId: 'r', fileName: 'r', status: 'failed', platformUrl: URL, folderId: '0', modifiedBy: null,
        modifiedAt: null, nextVersion: null },
    ])
    await store.startVaduSession('f1', '0', 'https://app.kestro.example/')
    expect(store.sessions).toHaveLength(1)
    expect(store.recoveredFiles).toEqual([])
    expect(commandsSent('focus_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: 'https://app.kestro.example/' }])
    expect(commandsSent('start_vadu_session')).toEqual([])
    expect(warn).toHaveBeenCalledWith('Could not focus the existing session:', 'Session not found')
  })

  it('a request for a card in error replaces it by a new card at the end', async () => {
    setup({ start_vadu_session: () => info() })
    seed(card({ status: 'error', error: 'Download failed' }), card({ fileId: 'other' }))
    await store.startVaduSession('f1', '0', URL)
    expect(store.sessions.map((s) => [s.fileId, s.status])).toEqual([
      ['other', 'editing'],
      ['f1', 'editing'],
    ])
  })

  it('a session the core moved to a new id takes the place of the earlier card', async () => {
    setup({ start_vadu_session: () => info({ fileId: 'new', replacedFileId: 'old' }) })
    seed(card({ fileId: 'old' }), card({ fileId: 'old', platformUrl: 'https://elsewhere.example' }))
    await store.startVaduSession('new', 'd1', URL)
    expect(store.sessions.map((s) => `${s.fileId}@${normalizeHost(s.platformUrl)}`)).toEqual([
      'old@elsewhere.example',
      'new@app.kestro.example',
    ])
  })

  it('a card finished while opening stays gone, and its late start is ended', async () => {
    const answers = [deferred<SessionInfo>(), deferred<SessionInfo>()]
    let n = 0
    setup({ start_vadu_session: () => answers[n++].promise })
    const locking = store.startVaduSession('f1', '0', URL)
    const downloading = store.startVaduSession('f2', '0', URL)
    store.onDownloadProgress('f2', 1, 10, HOST)

    await store.stopVaduSession('f1')
    await store.stopVaduSession('f2')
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
      seed(card({ status }), card({ fileId: 'f1', platformUrl: 'https://two.example' }))
      await store.stopVaduSession('f1')
      expect(store.sessions.map((s) => s.platformUrl)).toEqual(['https://two.example'])
      expect(commandsSent('stop_vadu_session')).toEqual([{ fileId: 'f1', platformUrl: URL }])
    },
  )

  it('a failed stop is only written to the console', async () => {
    setup({ stop_vadu_session: () => Promise.reject('boom') })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    seed(card())
    await store.stopVaduSession('f1')
    expect(error).toHaveBeenCalledWith('Failed to stop remote session f1:', 'boom')
    await store.stopVaduSession('none')
    expect(commandsSent('stop_vadu_session')).toHaveLength(1)
  })

  it('a retry sends the card uploading, and back to sync_error with the text when refused', async () => {
    const answer = deferred()
    setup({ retry_upload: () => answer.promise })
    const [c] = seed(card({ status: 'sync_error', error: 'old', uploadProgress: 3 }))
    const done = store.retryUpload('f1')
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
    const done = store.resolveConflict('f1', action)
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
    await store.resolveConflict('f1', 'overwrite')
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
    await store.resolveConflict('f1', 'keep_both')
    expect(store.sessions.map((s) => s.fileId)).toEqual(order)
    expect(store.findSession('f1')).toMatchObject({
      status: 'editing', localPath: '/cache/again.docx', lastSynced: NOW, conflictBy: 'Bob', conflictNextVersion: 4,
    })
    expect(store.findSession('copy')).toEqual({
      ...newCard('copy', 'd1', URL),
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
    await store.retryUpload('x')
    await store.resolveConflict('x', 'overwrite')
    await store.stopVaduSession('x')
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
    expect(trayCalls()).toHaveLength(3)

    await store.stopVaduSession('a')
    await store.stopVaduSession('b')
    await store.stopVaduSession('c')
    await flushPromises()
    expect(trayCalls().at(-1)).toEqual({ status: 'ok', count: 0 })
  })
})
