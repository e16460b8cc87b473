// The main window's side of the conflict window: which conflict it shows,
// creating and showing it, feeding it the card, answering its resolution
// requests and closing it when no conflict is left. At most one conflict is
// on screen; the others wait as cards in conflict, taken in list order.
import {
  createWebviewWindow,
  emitTo,
  errorText,
  findWindow,
  invoke,
  type ShellWindow,
} from './shell'
import { isCardOf, type ConflictAction, type FileKey, type RecoveryEntry, type SessionStore, type UiSession } from './stores/session'

export const CONFLICT_LABEL = 'conflict'
// After the last conflict is done, a new one marks its card without popping
// the window up again for this long.
export const AUTO_OPEN_PAUSE_MS = 5_000

export interface ConflictResolutionRequest extends FileKey {
  action: ConflictAction
}

export interface ConflictResolutionResult {
  ok: boolean
  error?: string
}

export function recoveryConflictRecord(entry: RecoveryEntry): UiSession {
  return {
    fileId: entry.fileId,
    fileName: entry.fileName,
    folderId: entry.folderId,
    folderName: '',
    parentFolderId: null,
    parentFolderName: null,
    platformUrl: entry.platformUrl,
    platformHost: entry.platformHost ?? '',
    localPath: '',
    status: 'conflict',
    locked: false,
    lastSynced: null,
    lastAttemptAt: null,
    conflictBy: entry.modifiedBy ?? null,
    conflictAt: entry.modifiedAt ?? null,
    conflictNextVersion: entry.nextVersion ?? null,
    error: null,
    appName: null,
    uploadProgress: null,
  }
}

export function useConflictWindow(store: SessionStore, t: (key: string) => string, now: () => number = Date.now) {
  let target: FileKey | null = null
  let suppressedUntil = 0
  let recoveryRecord: UiSession | null = null
  // The pending or last window call; a new call waits for it, so that only
  // one conflict window is ever being created.
  let inFlight: Promise<ShellWindow | null> | null = null
  let inFlightSettled = false

  const keyOf = (card: FileKey): FileKey => ({ fileId: card.fileId, platformHost: card.platformHost })
  const isRecovery = (key: FileKey) => recoveryRecord !== null && isCardOf(recoveryRecord, key.fileId, key.platformHost)

  const conflictSessionFor = (key: FileKey | null): UiSession | null => {
    if (key === null) return null
    const card = store.findSession(key.fileId, key.platformHost)
    if (card) return card
    return isRecovery(key) ? recoveryRecord : null
  }

  const nextConflictSession = (done?: FileKey): UiSession | null =>
    store.sessions.find((s) => s.status === 'conflict' && !(done && isCardOf(s, done.fileId, done.platformHost))) ??
    null

  const answers = (w: ShellWindow) => w.isVisible().then(
    () => true,
    () => false,
  )

  async function pushConflictSession() {
    const w = await findWindow(CONFLICT_LABEL).catch(() => null)
    if (!w) return
    const record = conflictSessionFor(target)
    await emitTo(CONFLICT_LABEL, 'conflict-session-changed', record ? { ...record } : null).catch((e) =>
      console.warn('Could not update the conflict window:', e),
    )
  }

  function sendResolutionResult(result: ConflictResolutionResult) {
    return emitTo(CONFLICT_LABEL, 'conflict-resolution-result', result).catch((e) =>
      console.warn('Could not answer the conflict window:', e),
    )
  }

  function ensureConflictWindow(): Promise<ShellWindow | null> {
    const previous = inFlight
    const call: Promise<ShellWindow | null> = (async () => {
      if (previous) {
        const w = await previous
        if (w && (await answers(w))) return w
      }
      const existing = await findWindow(CONFLICT_LABEL).catch(() => null)
      if (existing && (await answers(existing))) return existing
      try {
        return await createWebviewWindow({
          label: CONFLICT_LABEL,
          title: t('conflict.windowTitle'),
          width: 470,
          height: 430,
          center: true,
          resizable: false,
          decorations: true,
          alwaysOnTop: true,
          focus: true,
          skipTaskbar: false,
          visibleOnAllWorkspaces: true,
        })
      } catch (e) {
        console.error('Failed to create conflict window:', e)
        return null
      }
    })()
    inFlight = call
    inFlightSettled = false
    void call.then((w) => {
      if (inFlight !== call) return
      inFlightSettled = true
      if (!w) inFlight = null
    })
    return call
  }

  /**
   * The conflict window is gone (the user closed it). Unless a call is still
   * on its way to a window, nothing shows the target any more: forget both,
   * so that the next conflict opens the window again by itself.
   */
  function onWindowDestroyed() {
    if (inFlight && inFlightSettled) {
      inFlight = null
      target = null
    }
  }

  async function showConflictWindow() {
    const w = await ensureConflictWindow()
    if (!w) return
    await w.show().catch(() => {})
    await w.unminimize().catch(() => {})
    await w.setFocus().catch(() => {})
    await w.requestUserAttention('Critical').catch(() => {})
  }

  async function closeConflictWindow() {
    inFlight = null
    const w = await findWindow(CONFLICT_LABEL).catch(() => null)
    if (!w) return
    await w.close().catch(() => w.hide().catch(() => {}))
  }

  async function openConflictFor(card: FileKey) {
    target = keyOf(card)
    await showConflictWindow()
    await pushConflictSession()
  }

  async function advanceConflictQueue(done: FileKey) {
    const next = nextConflictSession(done)
    if (next) {
      target = keyOf(next)
      await showConflictWindow()
      await pushConflictSession()
      return
    }
    target = null
    suppressedUntil = now() + AUTO_OPEN_PAUSE_MS
    await pushConflictSession()
    await closeConflictWindow()
  }

  async function onPopupReady() {
    if (!conflictSessionFor(target)) {
      const next = nextConflictSession()
      target = next ? keyOf(next) : null
    }
    await pushConflictSession()
    if (target === null) await closeConflictWindow()
  }

  async function onFileConflict(card: FileKey) {
    if (target === null && now() >= suppressedUntil) await openConflictFor(card)
  }

  async function onCardGone(card: FileKey) {
    if (target && isCardOf(target, card.fileId, card.platformHost)) await advanceConflictQueue(card)
  }

  async function resolveRecovery(fileId: string) {
    const entry = store.recoveredFiles.find((e) => e.fileId === fileId && e.status === 'conflict')
    if (!entry) return
    recoveryRecord = recoveryConflictRecord(entry)
    await openConflictFor(recoveryRecord)
  }

  async function handleResolutionRequest(request: ConflictResolutionRequest) {
    const { fileId, action } = request
    const key = keyOf(request)
    const record = recoveryRecord
    if (record && isCardOf(record, fileId, key.platformHost)) {
      try {
        await invoke('resolve_recovery_conflict', { fileId, action })
        recoveryRecord = null
        await sendResolutionResult({ ok: true })
        await advanceConflictQueue(key)
      } catch (e) {
        record.error = errorText(e)
        await sendResolutionResult({ ok: false, error: record.error })
        await pushConflictSession()
      }
      return
    }
    if (!conflictSessionFor(key)) {
      await sendResolutionResult({ ok: false, error: t('conflict.sessionMissing') })
      await advanceConflictQueue(key)
      return
    }
    await store.resolveConflict(fileId, key.platformHost, action)
    const after = conflictSessionFor(key)
    if (after && after.status === 'conflict') {
      await sendResolutionResult({ ok: false, error: after.error || t('conflict.notResolved') })
      await pushConflictSession()
      return
    }
    await sendResolutionResult({ ok: true })
    await advanceConflictQueue(key)
  }

  return {
    get target() {
      return target
    },
    openConflictFor,
    advanceConflictQueue,
    onPopupReady,
    onFileConflict,
    onCardGone,
    onWindowDestroyed,
    resolveRecovery,
    handleResolutionRequest,
  }
}
