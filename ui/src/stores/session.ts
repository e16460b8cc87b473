// The session cards of the panel and the last recovery report. The core keeps
// no display status for a session: each card's status is derived here from
// the answers of the commands and from the core's events.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { errorText, invoke } from '../shell'

export type CardStatus =
  | 'locking'
  | 'downloading'
  | 'editing'
  | 'uploading'
  | 'conflict'
  | 'sync_error'
  | 'offline'
  | 'error'

export type ConflictAction = 'keep_both' | 'overwrite' | 'keep_remote'

/** One card; copied whole into the conflict window, so JSON-compatible. */
export interface UiSession {
  fileId: string
  fileName: string
  folderId: string
  folderName: string
  parentFolderId: string | null
  parentFolderName: string | null
  platformUrl: string
  /** The core's own key of the platform, as its payloads carry it: with the file id, the card's key. */
  platformHost: string
  localPath: string
  status: CardStatus
  locked: boolean
  lastSynced: string | null
  lastAttemptAt: string | null
  conflictBy: string | null
  conflictAt: string | null
  conflictNextVersion: number | null
  error: string | null
  appName: string | null
  uploadProgress: number | null
}

export interface RecoveryEntry {
  fileId: string
  fileName: string
  status: 'sent' | 'failed' | 'conflict'
  platformUrl: string
  platformHost: string
  folderId: string
  modifiedBy: string | null
  modifiedAt: string | null
  nextVersion: number | null
  /** Saved after its session was finished (the document stayed open), not cut off by a stop. */
  savedAfterFinish?: boolean
}

/** The parts of the core's `SessionInfo` / `OpenedSessionInfo` that a card takes. */
export interface SessionInfo {
  fileId: string
  replacedFileId?: string | null
  fileName: string
  localPath: string
  appName?: string | null
  folderId: string
  folderName: string
  parentFolderId?: string | null
  parentFolderName?: string | null
  platformUrl: string
  platformHost: string
  locked: boolean
}

export interface KeepBothResult {
  originalSession: SessionInfo
  newSession: SessionInfo
}

export interface SessionMetadata {
  fileId: string
  fileName: string
  folderId: string
  folderName: string
  parentFolderId?: string | null
  parentFolderName?: string | null
  platformUrl: string
  platformHost: string
  localPath: string
}

/** A file of one platform, as the core's payloads name it. */
export interface FileKey {
  fileId: string
  platformHost: string
}

/** A platform URL's host in lower case, to compare accounts by; cards take the core's own key instead. */
export function normalizeHost(url: string): string {
  let rest = url
  if (rest.startsWith('http://')) rest = rest.slice('http://'.length)
  else if (rest.startsWith('https://')) rest = rest.slice('https://'.length)
  return rest.replace(/\/+$/, '').toLowerCase()
}

/** A card as it is created by a start, status locking. */
export function newCard(fileId: string, folderId: string, platformUrl: string, platformHost: string): UiSession {
  return {
    fileId,
    fileName: '',
    folderId,
    folderName: '',
    parentFolderId: null,
    parentFolderName: null,
    platformUrl,
    platformHost,
    localPath: '',
    status: 'locking',
    locked: false,
    lastSynced: null,
    lastAttemptAt: null,
    conflictBy: null,
    conflictAt: null,
    conflictNextVersion: null,
    error: null,
    appName: null,
    uploadProgress: null,
  }
}

const nowIso = () => new Date().toISOString()
const orNull = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v)

function percent(transferred: number, total: number): number {
  return Math.round((transferred / total) * 100)
}

function takeSessionInfo(card: UiSession, info: SessionInfo) {
  card.fileName = info.fileName
  card.localPath = info.localPath
  card.appName = orNull(info.appName)
  card.folderId = info.folderId
  card.folderName = info.folderName
  card.parentFolderId = orNull(info.parentFolderId)
  card.parentFolderName = orNull(info.parentFolderName)
  card.platformUrl = info.platformUrl
  card.platformHost = info.platformHost
  card.locked = info.locked
}

/** The card of this file of this platform: both must match, a file id alone names no card. */
export function isCardOf(card: FileKey, fileId: string, host: string): boolean {
  return card.fileId === fileId && card.platformHost === host
}

export type TrayStatus = 'ok' | 'offline' | 'error'

/** What the tray shows for a set of cards: errors first, then offline. */
export function trayStatusOf(sessions: readonly UiSession[]): { status: TrayStatus; count: number } {
  const errors = sessions.filter((s) => s.status === 'sync_error').length
  const offline = sessions.some((s) => s.status === 'offline')
  return { status: errors > 0 ? 'error' : offline ? 'offline' : 'ok', count: errors }
}

export const useSessionStore = defineStore('session', () => {
  const sessions = ref<UiSession[]>([])
  const recoveredFiles = ref<RecoveryEntry[]>([])
  // Records whose card the user finished while the session was still opening:
  // when their start succeeds after all, the session is ended as asked.
  const finishedWhileOpening = new WeakSet<UiSession>()

  function findSession(fileId: string, host: string): UiSession | undefined {
    return sessions.value.find((s) => isCardOf(s, fileId, host))
  }

  function removeCards(fileId: string, host: string) {
    sessions.value = sessions.value.filter((s) => !isCardOf(s, fileId, host))
  }

  function upsertSession(card: UiSession): UiSession {
    const found = findSession(card.fileId, card.platformHost)
    if (found) {
      Object.assign(found, card)
      return found
    }
    sessions.value.push(card)
    return sessions.value[sessions.value.length - 1]
  }

  function setRecoveryReport(entries: RecoveryEntry[]) {
    recoveredFiles.value = entries
  }

  async function startVaduSession(fileId: string, folderId: string, platformUrl: string, host: string) {
    recoveredFiles.value = []
    const existing = findSession(fileId, host)
    if (existing && existing.status !== 'error') {
      try {
        await invoke('focus_vadu_session', { fileId, platformUrl })
      } catch (e) {
        console.warn('Could not focus the existing session:', e)
      }
      return
    }
    if (existing) removeCards(fileId, host)
    sessions.value.push(newCard(fileId, folderId, platformUrl, host))
    // The reactive record: written below even if the card leaves the list meanwhile.
    const record = sessions.value[sessions.value.length - 1]
    try {
      const info = await invoke<SessionInfo>('start_vadu_session', { fileId, folderId, platformUrl })
      const replaced = info.replacedFileId
      if (replaced && replaced !== fileId) {
        const i = sessions.value.findIndex((s) => isCardOf(s, replaced, host))
        if (i >= 0) sessions.value.splice(i, 1)
      }
      takeSessionInfo(record, info)
      record.status = 'editing'
      if (finishedWhileOpening.has(record)) {
        finishedWhileOpening.delete(record)
        await stopRemote(fileId, record.platformUrl)
      }
    } catch (e) {
      record.status = 'error'
      record.error = errorText(e)
    }
  }

  async function stopRemote(fileId: string, platformUrl: string) {
    try {
      await invoke('stop_vadu_session', { fileId, platformUrl })
    } catch (e) {
      console.error(`Failed to stop remote session ${fileId}:`, e)
    }
  }

  async function stopVaduSession(fileId: string, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    const { platformUrl, status } = card
    if (status === 'locking' || status === 'downloading') finishedWhileOpening.add(card)
    removeCards(fileId, host)
    // While downloading the core is mid-start and has nothing to stop yet; the
    // start's answer ends the session instead.
    if (status !== 'downloading') await stopRemote(fileId, platformUrl)
  }

  async function retryUpload(fileId: string, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    card.status = 'uploading'
    card.error = null
    card.uploadProgress = null
    try {
      await invoke('retry_upload', { fileId, platformUrl: card.platformUrl })
    } catch (e) {
      card.status = 'sync_error'
      card.error = errorText(e)
      card.lastAttemptAt = nowIso()
    }
  }

  async function resolveConflict(fileId: string, host: string, action: ConflictAction) {
    const card = findSession(fileId, host)
    if (!card) return
    const platformUrl = card.platformUrl
    card.error = null
    card.uploadProgress = null
    try {
      if (action === 'overwrite') {
        card.status = 'uploading'
        await invoke('resolve_conflict_overwrite', { fileId, platformUrl })
        card.lastSynced = nowIso()
      } else if (action === 'keep_remote') {
        card.status = 'downloading'
        await invoke('resolve_conflict_keep_remote', { fileId, platformUrl })
        card.lastSynced = nowIso()
      } else {
        card.status = 'uploading'
        const result = await invoke<KeepBothResult>('resolve_conflict_keep_both', { fileId, platformUrl })
        const original = result.originalSession
        card.fileId = original.fileId
        takeSessionInfo(card, original)
        const copy = result.newSession
        const stamp = nowIso()
        const copyCard = newCard(copy.fileId, copy.folderId, copy.platformUrl, copy.platformHost)
        takeSessionInfo(copyCard, copy)
        copyCard.status = 'editing'
        copyCard.lastSynced = stamp
        copyCard.lastAttemptAt = stamp
        upsertSession(copyCard)
        card.lastSynced = nowIso()
      }
      card.status = 'editing'
      card.uploadProgress = null
    } catch (e) {
      card.status = 'conflict'
      card.error = errorText(e)
      card.uploadProgress = null
    }
  }

  function onSessionMetadata(meta: SessionMetadata) {
    const card = findSession(meta.fileId, meta.platformHost)
    if (!card || card.fileName !== '') return
    card.fileName = meta.fileName
    card.folderId = meta.folderId
    card.folderName = meta.folderName
    card.parentFolderId = orNull(meta.parentFolderId)
    card.parentFolderName = orNull(meta.parentFolderName)
    card.platformUrl = meta.platformUrl
    card.localPath = meta.localPath
  }

  function onFileUploading(fileId: string, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    card.status = 'uploading'
    card.error = null
    card.uploadProgress = null
  }

  function onUploadProgress(fileId: string, transferred: number, total: number, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    card.uploadProgress = total > 0 ? percent(transferred, total) : 0
  }

  function onDownloadProgress(fileId: string, transferred: number, total: number, host: string) {
    const card = findSession(fileId, host)
    if (!card || (card.status !== 'locking' && card.status !== 'downloading')) return
    if (total > 0 && transferred >= total) {
      card.status = 'locking'
      card.uploadProgress = null
    } else {
      card.status = 'downloading'
      card.uploadProgress = total > 0 ? percent(transferred, total) : null
    }
  }

  function onFileSynced(fileId: string, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    const stamp = nowIso()
    card.lastSynced = stamp
    card.lastAttemptAt = stamp
    card.status = 'editing'
    card.error = null
    card.uploadProgress = null
  }

  function onFileSyncFailed(fileId: string, error: string, final: boolean, offline: boolean, host: string) {
    const card = findSession(fileId, host)
    if (!card) return
    card.uploadProgress = null
    card.lastAttemptAt = nowIso()
    if (offline) {
      card.status = 'offline'
      card.error = null
    } else if (final) {
      card.status = 'sync_error'
      card.error = error
    }
  }

  function onFileConflict(
    fileId: string,
    modifiedBy: string | null | undefined,
    modifiedAt: string | null | undefined,
    nextVersion: number | null | undefined,
    host: string,
    fileName?: string | null,
  ) {
    const card = findSession(fileId, host)
    if (!card) return
    if (card.fileName === '' && fileName) card.fileName = fileName
    card.status = 'conflict'
    card.conflictBy = orNull(modifiedBy)
    card.conflictAt = orNull(modifiedAt)
    card.conflictNextVersion = orNull(nextVersion)
    card.error = null
    card.uploadProgress = null
  }

  /** A session the core took up again at its start: its document stayed open across the restart. */
  function onSessionResumed(info: SessionInfo) {
    if (findSession(info.fileId, info.platformHost)) return
    const card = newCard(info.fileId, info.folderId, info.platformUrl, info.platformHost)
    takeSessionInfo(card, info)
    card.status = 'editing'
    sessions.value.push(card)
  }

  function onFileAppDetected(fileId: string, appName: string | null, host: string) {
    const card = findSession(fileId, host)
    if (card) card.appName = appName
  }

  function onSessionEnded(fileId: string, host: string) {
    removeCards(fileId, host)
  }

  // A card whose last upload failed for good takes the new save that waits
  // for the network: offline is what it is now.
  function onUploadsOffline(files: FileKey[]) {
    for (const f of files) {
      const card = findSession(f.fileId, f.platformHost)
      if (card && (card.status === 'uploading' || card.status === 'editing' || card.status === 'sync_error')) {
        card.status = 'offline'
        card.error = null
        card.uploadProgress = null
      }
    }
  }

  function onUploadsOnline(files: FileKey[]) {
    for (const f of files) {
      const card = findSession(f.fileId, f.platformHost)
      if (card && card.status === 'offline') {
        card.status = 'uploading'
        card.error = null
      }
    }
  }

  // Changes made in one turn of the event loop reach the tray once, before
  // the page renders; nothing is sent before the first change, and after it
  // only a status or count that differs from the one sent last: an upload's
  // progress is a change of its card every few milliseconds, and each call
  // redraws the tray icon.
  let traySent: string | null = null
  watch(
    sessions,
    (list) => {
      const { status, count } = trayStatusOf(list)
      const sent = `${status} ${count}`
      if (sent === traySent) return
      traySent = sent
      invoke('set_tray_status', { status, count }).catch(() => {
        // The icon may show something else: the next change sends again.
        if (traySent === sent) traySent = null
      })
    },
    { deep: true, flush: 'pre' },
  )

  return {
    sessions,
    recoveredFiles,
    findSession,
    upsertSession,
    setRecoveryReport,
    startVaduSession,
    stopVaduSession,
    retryUpload,
    resolveConflict,
    onSessionMetadata,
    onFileUploading,
    onUploadProgress,
    onDownloadProgress,
    onFileSynced,
    onFileSyncFailed,
    onFileConflict,
    onFileAppDetected,
    onSessionResumed,
    onSessionEnded,
    onUploadsOffline,
    onUploadsOnline,
  }
})

export type SessionStore = ReturnType<typeof useSessionStore>
