// Texts that the cards and the conflict dialog compute from times, names and
// URLs. The translation function is passed in, so that each text follows the
// language of the page.

export type Translate = (key: string, named?: Record<string, unknown>) => string

/** Whole seconds from `iso` to the clock, never below 0; null for a time that does not parse. */
export function secondsSince(iso: string, clockMs: number): number | null {
  const at = Date.parse(iso)
  if (Number.isNaN(at)) return null
  return Math.max(0, Math.floor((clockMs - at) / 1000))
}

/**
 * "saved 3 min ago" and its kin; the "last save" wording while an upload is
 * under way. Null without a save time.
 */
export function saveTimeText(
  t: Translate,
  lastSynced: string | null,
  uploading: boolean,
  clockMs: number,
  locale: string,
): string | null {
  if (lastSynced === null) return null
  const s = secondsSince(lastSynced, clockMs)
  if (s === null) return null
  const prefix = uploading ? 'card.lastSave' : 'card.saved'
  if (s < 60) return t(`${prefix}JustNow`)
  if (s < 3600) return t(`${prefix}MinAgo`, { n: Math.floor(s / 60) })
  if (s < 86400) return t(`${prefix}HourAgo`, { n: Math.floor(s / 3600) })
  return t(`${prefix}On`, { date: new Date(lastSynced).toLocaleDateString(locale) })
}

/** "Last attempt 5 min ago."; it has no day form (two days read 48 h). */
export function lastAttemptText(t: Translate, lastAttemptAt: string | null, clockMs: number): string | null {
  if (lastAttemptAt === null) return null
  const s = secondsSince(lastAttemptAt, clockMs)
  if (s === null) return null
  if (s < 60) return t('card.lastAttemptJustNow')
  if (s < 3600) return t('card.lastAttemptMinAgo', { n: Math.floor(s / 60) })
  return t('card.lastAttemptHourAgo', { n: Math.floor(s / 3600) })
}

/** The local time of day, hours and minutes on two digits; null when there is no usable time. */
export function formatConflictTime(text: string | null | undefined, locale: string): string | null {
  if (!text) return null
  const at = new Date(text)
  if (Number.isNaN(at.getTime())) return null
  return at.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })
}

const two = (n: number) => String(n).padStart(2, '0')

/** The date the core writes into a kept copy's name: "26-03-2025 14h05", local time. */
export function copyNameDate(now: Date): string {
  return `${two(now.getDate())}-${two(now.getMonth() + 1)}-${now.getFullYear()} ${two(now.getHours())}h${two(now.getMinutes())}`
}

/**
 * The name under which "keep both" will store the local copy, as the dialog
 * previews it: "report — version 4 from 26-03-2025 14h05.docx".
 */
export function keepBothCopyName(
  t: Translate,
  fileName: string,
  nextVersion: number | null | undefined,
  now: Date,
): string {
  const date = copyNameDate(now)
  const label = nextVersion ? t('conflict.versionOf', { n: nextVersion, date }) : t('conflict.myVersionOf', { date })
  const dot = fileName.lastIndexOf('.')
  if (dot > 0) return `${fileName.slice(0, dot)} — ${label}${fileName.slice(dot)}`
  return `${fileName} — ${label}`
}

const trimSlashes = (url: string) => url.replace(/\/+$/, '')
// Ids are the server's; encoded so that none can reach past its own segment.

/** The platform's page of a folder, or null without a platform URL or a folder id. */
export function folderUrl(platformUrl: string | null | undefined, folderId: string | null | undefined): string | null {
  if (!platformUrl || !folderId) return null
  return `${trimSlashes(platformUrl)}/docs/${encodeURIComponent(folderId)}`
}

/** The platform's page of a file in its folder ("View their version"). */
export function fileViewUrl(platformUrl: string, folderId: string, fileId: string): string {
  return `${trimSlashes(platformUrl)}/docs/${encodeURIComponent(folderId)}?file=${encodeURIComponent(fileId)}`
}
