import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, it } from 'vitest'
import { i18n, setLocale } from '../../src/i18n'

type Tree = { [key: string]: string | Tree }

function readCatalogue(language: string): Map<string, string> {
  const file = join(dirname(fileURLToPath(import.meta.url)), '../../src/locales', `${language}.json`)
  const tree = JSON.parse(readFileSync(file, 'utf8')) as Tree
  const flat = new Map<string, string>()
  const walk = (node: Tree, prefix: string) => {
    for (const [name, value] of Object.entries(node)) {
      const key = prefix ? `${prefix}.${name}` : name
      if (typeof value === 'string') flat.set(key, value)
      else walk(value, key)
    }
  }
  walk(tree, '')
  return flat
}

const en = readCatalogue('en')
const fr = readCatalogue('fr')

// The keys the views look up, by group; a misspelt key would show as itself.
const expectedKeys: Record<string, string[]> = {
  sessions: [
    'title', 'emptyTitle', 'emptyDesc', 'nConflicts', 'nErrors', 'recoveredTitle', 'recoveredDesc',
    'recoveredDescPartial', 'finishedDesc', 'finishedDescPartial', 'foundDesc', 'foundDescPartial',
    'recovered_sent', 'recovered_failed', 'recovered_conflict', 'resolve',
  ],
  card: [
    'status.idle', 'status.authenticating', 'status.locking', 'status.downloading', 'status.editing',
    'status.uploading', 'status.unlocking', 'status.conflict', 'status.sync_error', 'status.offline',
    'status.error', 'loading', 'closeTitle', 'finish', 'lockedForOthers', 'noLockApp', 'noLockGeneric',
    'savedJustNow', 'savedMinAgo', 'savedHourAgo', 'savedOn', 'lastSaveJustNow', 'lastSaveMinAgo',
    'lastSaveHourAgo', 'lastSaveOn', 'openedInLabel', 'openedIn', 'openResolution', 'retry',
    'syncErrorKept', 'offlineHint', 'lastAttemptJustNow', 'lastAttemptMinAgo', 'lastAttemptHourAgo',
  ],
  conflict: [
    'windowTitle', 'title', 'bodyFull', 'bodyName', 'bodyTime', 'bodyGeneric', 'viewVersion',
    'resolving', 'resolveFailed', 'recommended', 'keepBoth', 'keepBothDescNamed', 'overwrite',
    'overwriteDescNamed', 'overwriteDescGeneric', 'keepRemote', 'keepRemoteDescTime',
    'keepRemoteDescGeneric', 'versionOf', 'myVersionOf', 'confirm', 'none', 'sessionMissing',
    'notResolved',
  ],
  confirm: ['cancel', 'ok'],
  accounts: [
    'pendingRow', 'pendingBar', 'expiredRow', 'removeExpiredTitle', 'signOutTitle', 'remove',
    'signOut', 'add', 'signOutAll', 'confirmSignOutTitle', 'confirmSignOutMsg',
    'confirmSignOutAllTitle', 'confirmSignOutAllMsg', 'signOutFailed', 'hide', 'show', 'header',
    'none', 'expiredCount',
  ],
  pairing: [
    'title', 'closeTitle', 'lead', 'hintLabel', 'hintText', 'codeLabel', 'paste', 'pasteTitle',
    'clipboardError', 'pairedAs', 'pairedOn', 'submitting', 'submit', 'hideDetails', 'showDetails',
    'errorInvalidGrant', 'errorStatus', 'errorUnexpected', 'errorShort',
  ],
}
const allKeys = Object.entries(expectedKeys).flatMap(([group, names]) => names.map((n) => `${group}.${n}`))

const allowedPlaceholders = new Set([
  'n', 'date', 'file', 'name', 'time', 'app', 'status', 'label', 'host', 'error', 'login', 'platform', 'key',
])
const PLURAL_KEY = 'sessions.recoveredTitle'

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}

const t = (key: string, ...rest: unknown[]) => (i18n.global.t as (...a: unknown[]) => string)(key, ...rest)

afterEach(() => {
  setLocale('en')
})

describe('message catalogue', () => {
  it('holds the same 114 keys in French and English, exactly the ones the views use', () => {
    expect(allKeys).toHaveLength(114)
    expect([...en.keys()].sort()).toEqual([...allKeys].sort())
    expect([...fr.keys()].sort()).toEqual([...allKeys].sort())
  })

  it('gives every key a non-empty text with the same known placeholders in both languages', () => {
    for (const key of allKeys) {
      const enText = en.get(key) ?? ''
      const frText = fr.get(key) ?? ''
      expect(enText.trim(), `en ${key}`).not.toBe('')
      expect(frText.trim(), `fr ${key}`).not.toBe('')
      expect(placeholders(frText), key).toEqual(placeholders(enText))
      for (const p of placeholders(enText)) expect(allowedPlaceholders, `${key} {${p}}`).toContain(p)
    }
  })

  it('has plural forms in one text only', () => {
    const plural = [...en.entries(), ...fr.entries()].filter(([, text]) => text.includes(' | '))
    expect(new Set(plural.map(([key]) => key))).toEqual(new Set([PLURAL_KEY]))
    for (const catalogue of [en, fr]) expect(catalogue.get(PLURAL_KEY)?.split(' | ')).toHaveLength(2)
  })

  it.each(['en', 'fr'])('renders every %s text as written once its placeholders are filled', (language) => {
    setLocale(language)
    const catalogue = language === 'fr' ? fr : en
    for (const key of allKeys) {
      if (key === PLURAL_KEY) continue
      const text = catalogue.get(key) ?? ''
      const named = Object.fromEntries(placeholders(text).map((p) => [p, `{${p}}`]))
      expect(t(key, named), key).toBe(text)
    }
  })

  it.each([
    ['en', 'card.status.sync_error', {}, 'An error occurred while uploading'],
    ['fr', 'card.status.editing', {}, "En cours d'édition"],
    ['en', 'accounts.signOutFailed', { error: 'keyring error: locked' }, 'Sign-out failed: keyring error: locked'],
    ['fr', 'accounts.signOutFailed', { error: 'x' }, 'Déconnexion échouée : x'],
    ['en', 'pairing.errorStatus', { status: 401, key: 'invalid_client' }, 'Error 401 — invalid_client'],
    ['fr', 'conflict.overwriteDescNamed', { name: 'Anne' }, 'Les modifications de Anne seront écrasées.'],
    ['en', 'conflict.overwriteDescNamed', { name: 'Anne' }, "Anne's changes will be overwritten."],
    ['fr', 'sessions.emptyDesc', {}, "Depuis votre plateforme, faites un clic droit sur un fichier puis « Modifier » pour l'ouvrir sur votre ordinateur."],
  ])('%s %s fills its placeholders', (language, key, named, expected) => {
    setLocale(language)
    expect(t(key, named)).toBe(expected)
  })

  it.each([
    ['en', { n: 1 }, '1 file recovered'],
    ['en', { n: 0 }, '0 files recovered'],
    ['en', { n: 2 }, '2 files recovered'],
    ['fr', { n: 1 }, '1 fichier récupéré'],
    ['fr', { n: 0 }, '0 fichiers récupérés'],
    ['fr', { n: 3 }, '3 fichiers récupérés'],
    ['en', { count: 1, n: 1 }, '1 file recovered'],
  ])('%s plural text with %o reads %s', (language, named, expected) => {
    setLocale(language)
    expect(t(PLURAL_KEY, named)).toBe(expected)
  })

  it('takes the count from the third argument', () => {
    expect(t(PLURAL_KEY, { n: 1 }, 1)).toBe('1 file recovered')
    expect(t(PLURAL_KEY, { n: 7 }, 7)).toBe('7 files recovered')
    expect(t(PLURAL_KEY, 2)).toBe('2 files recovered')
  })

  it('shows a key found in no language as the key itself, and tells which keys exist', () => {
    expect(t('card.status.bogus')).toBe('card.status.bogus')
    setLocale('fr')
    expect(i18n.global.te('card.status.offline')).toBe(true)
    expect(i18n.global.te('card.status.bogus')).toBe(false)
  })
})
