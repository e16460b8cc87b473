import { afterEach, describe, expect, it } from 'vitest'
import {
  copyNameDate,
  fileViewUrl,
  folderUrl,
  formatConflictTime,
  keepBothCopyName,
  lastAttemptText,
  saveTimeText,
} from '../../src/format'
import { i18n, setLocale } from '../../src/i18n'

const t = (key: string, named?: Record<string, unknown>) =>
  named ? i18n.global.t(key, named) : i18n.global.t(key)

afterEach(() => setLocale('en'))

const CLOCK = Date.parse('2025-03-26T12:00:00.000Z')
const ago = (s: number) => new Date(CLOCK - s * 1000).toISOString()

describe('save time', () => {
  // [seconds before the card clock, en saved, en while uploading, fr saved, fr while uploading]
  it.each([
    [0, 'saved just now', 'last save just now', "enregistré à l'instant", "dernier enregistrement à l'instant"],
    [59, 'saved just now', 'last save just now', "enregistré à l'instant", "dernier enregistrement à l'instant"],
    [60, 'saved 1 min ago', 'last save 1 min ago', 'enregistré il y a 1 min', 'dernier enregistrement il y a 1 min'],
    [3599, 'saved 59 min ago', 'last save 59 min ago', 'enregistré il y a 59 min',
      'dernier enregistrement il y a 59 min'],
    [3600, 'saved 1 h ago', 'last save 1 h ago', 'enregistré il y a 1 h', 'dernier enregistrement il y a 1 h'],
    [86399, 'saved 23 h ago', 'last save 23 h ago', 'enregistré il y a 23 h', 'dernier enregistrement il y a 23 h'],
    // Later than the clock (the page clock moved back): just now.
    [-120, 'saved just now', 'last save just now', "enregistré à l'instant", "dernier enregistrement à l'instant"],
  ])('%i s ago', (s, en, enUp, fr, frUp) => {
    const at = ago(s)
    expect(saveTimeText(t, at, false, CLOCK, 'en-US')).toBe(en)
    expect(saveTimeText(t, at, true, CLOCK, 'en-US')).toBe(enUp)
    setLocale('fr')
    expect(saveTimeText(t, at, false, CLOCK, 'fr-FR')).toBe(fr)
    expect(saveTimeText(t, at, true, CLOCK, 'fr-FR')).toBe(frUp)
  })

  it('from a day on, names the local date in the page locale', () => {
    const at = '2025-03-20T12:00:00.000Z'
    const enDate = new Date(at).toLocaleDateString('en-US')
    const frDate = new Date(at).toLocaleDateString('fr-FR')
    expect(enDate).not.toBe(frDate)
    expect(saveTimeText(t, ago(86400), false, CLOCK, 'en-US')).toMatch(/^saved on /)
    expect(saveTimeText(t, at, false, CLOCK, 'en-US')).toBe(`saved on ${enDate}`)
    expect(saveTimeText(t, at, true, CLOCK, 'en-US')).toBe(`last save on ${enDate}`)
    setLocale('fr')
    expect(saveTimeText(t, at, false, CLOCK, 'fr-FR')).toBe(`enregistré le ${frDate}`)
    expect(saveTimeText(t, at, true, CLOCK, 'fr-FR')).toBe(`dernier enregistrement le ${frDate}`)
  })

  it('is absent without a usable time', () => {
    expect(saveTimeText(t, null, false, CLOCK, 'en-US')).toBeNull()
    expect(saveTimeText(t, 'yesterday', false, CLOCK, 'en-US')).toBeNull()
  })
})

describe('last attempt', () => {
  it.each([
    [30, 'Last attempt just now.', 'Dernière tentative à l\'instant.'],
    [61, 'Last attempt 1 min ago.', 'Dernière tentative il y a 1 min.'],
    [3600, 'Last attempt 1 h ago.', 'Dernière tentative il y a 1 h.'],
    // No day form: two days read in hours.
    [2 * 86400, 'Last attempt 48 h ago.', 'Dernière tentative il y a 48 h.'],
  ])('%i s ago', (s, en, fr) => {
    expect(lastAttemptText(t, ago(s), CLOCK)).toBe(en)
    setLocale('fr')
    expect(lastAttemptText(t, ago(s), CLOCK)).toBe(fr)
  })
})

describe('conflict texts', () => {
  it('formats the time of the server change in the page locale, two-digit hours and minutes', () => {
    const at = new Date(2025, 2, 26, 9, 5).toISOString()
    expect(formatConflictTime(at, 'fr-FR')).toBe('09:05')
    expect(formatConflictTime(at, 'en-US')).toBe('09:05 AM')
    for (const none of [null, undefined, '', 'not a date']) expect(formatConflictTime(none, 'en-US')).toBeNull()
  })

  it('dates a kept copy the way the core names it', () => {
    expect(copyNameDate(new Date(2025, 0, 5, 7, 3))).toBe('05-01-2025 07h03')
    expect(copyNameDate(new Date(2025, 11, 31, 23, 59))).toBe('31-12-2025 23h59')
  })

  const now = new Date(2025, 2, 26, 14, 5)
  it.each([
    ['report.docx', 4, 'report — version 4 from 26-03-2025 14h05.docx', 'report — version 4 du 26-03-2025 14h05.docx'],
    ['archive.tar.gz', 2, 'archive.tar — version 2 from 26-03-2025 14h05.gz', 'archive.tar — version 2 du 26-03-2025 14h05.gz'],
    ['README', 3, 'README — version 3 from 26-03-2025 14h05', 'README — version 3 du 26-03-2025 14h05'],
    ['.env', 3, '.env — version 3 from 26-03-2025 14h05', '.env — version 3 du 26-03-2025 14h05'],
    ['notes.txt', null, 'notes — my version from 26-03-2025 14h05.txt', 'notes — ma version du 26-03-2025 14h05.txt'],
    ['notes.txt', 0, 'notes — my version from 26-03-2025 14h05.txt', 'notes — ma version du 26-03-2025 14h05.txt'],
  ])('the copy of %j with next version %j', (name, next, en, fr) => {
    expect(keepBothCopyName(t, name, next, now)).toBe(en)
    setLocale('fr')
    expect(keepBothCopyName(t, name, next, now)).toBe(fr)
  })
})

describe('platform links', () => {
  it.each([
    ['https://app.kestro.example//', '42', 'https://app.kestro.example/docs/42'],
    ['https://app.kestro.example/base', '7', 'https://app.kestro.example/base/docs/7'],
    ['https://app.kestro.example', '../admin?x=1', 'https://app.kestro.example/docs/..%2Fadmin%3Fx%3D1'],
    ['', '42', null],
    ['https://app.kestro.example', '', null],
    ['https://app.kestro.example', null, null],
  ])('folder of %j and %j', (url, id, link) => {
    expect(folderUrl(url, id)).toBe(link)
  })

  it('points at a file in its folder', () => {
    expect(fileViewUrl('https://app.kestro.example/', '12', '34')).toBe('https://app.kestro.example/docs/12?file=34')
  })
})
