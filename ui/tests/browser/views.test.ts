// Every view of the panel and of the conflict window in each of its states,
// in English and in French, at scale 1 and 2: the texts a user reads, nothing
// sticking out of the 360 px panel, and a screenshot of each kept.
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  calls,
  closePage,
  emit,
  expectCleanPage,
  expectNothingClipped,
  launch,
  openPage,
  shot,
  shutdown,
  type PageOptions,
  type Reply,
} from './harness'

beforeAll(launch)
afterAll(shutdown)
afterEach(closePage)

const URL = 'https://app.kestro.example'
const HOST = 'app.kestro.example'

const account = (platform: string, login: string | null, authInvalid = false) => ({
  platform, login, userId: login ? '42' : null, createdAt: 1_700_000_000, authInvalid,
})
const ALICE = account(URL, 'alice.martin')

interface FileSpec {
  id: string
  name: string
  folder: string
  parent?: string
  app?: string
  locked?: boolean
  /** The start's answer: opened, still opening, or refused with this text. */
  start: 'opened' | 'pending' | { error: string }
}

const FILES: FileSpec[] = [
  { id: 'lock', name: 'Budget 2025.xlsx', folder: 'Finance', parent: 'Shared with me', start: 'pending' },
  { id: 'down', name: 'Site plan — ground floor.dwg', folder: 'Plans', start: 'pending' },
  { id: 'edit', name: 'Quarterly report.docx', folder: 'Reports', parent: 'Team', app: 'LibreOffice Writer', locked: true, start: 'opened' },
  { id: 'edit2', name: 'Meeting notes.txt', folder: 'Notes', app: 'Text Editor', start: 'opened' },
  { id: 'up', name: 'Kick-off presentation.pptx', folder: 'Slides', app: 'LibreOffice Impress', locked: true, start: 'opened' },
  { id: 'up2', name: 'Photos.zip', folder: 'Archive', locked: true, start: 'opened' },
  { id: 'sync', name: 'Invoice 0420.pdf', folder: 'Invoices', parent: 'Finance', locked: true, start: 'opened' },
  { id: 'err', name: '', folder: '', start: { error: '`start_vadu_session` is not available yet' } },
  { id: 'off', name: 'Holiday photo.jpg', folder: 'Pictures', app: 'Image Viewer', start: 'opened' },
  { id: 'conf', name: 'Contract.docx', folder: 'Legal', parent: 'Clients', app: 'LibreOffice Writer', locked: true, start: 'opened' },
]

const fileOf = (id: string) => FILES.find((f) => f.id === id)!

function startReplies(): Reply {
  const values: Record<string, Reply> = {}
  for (const f of FILES) {
    if (f.start === 'pending') values[f.id] = { pending: true }
    else if (f.start === 'opened') {
      values[f.id] = {
        value: {
          fileId: f.id, replacedFileId: null, fileName: f.name, localPath: `/home/u/.cache/${f.name}`,
          appName: f.app ?? null, folderId: `d-${f.id}`, folderName: f.folder, parentFolderId: f.parent ? 'p' : null,
          parentFolderName: f.parent ?? null, platformUrl: URL, platformHost: HOST, locked: f.locked ?? false,
        },
      }
    } else values[f.id] = { error: f.start.error }
  }
  return { byArg: 'fileId', values }
}

function mainReplies(extra: Record<string, Reply> = {}): Record<string, Reply> {
  return {
    get_language: { value: 'en' },
    is_paired: { value: true },
    get_paired_accounts: { value: [ALICE] },
    flush_pending_vadu_requests: { value: 0 },
    get_recovery_report: { value: [] },
    start_vadu_session: startReplies(),
    ...extra,
  }
}

async function openFiles(page: Page, ids: string[]) {
  for (const id of ids) {
    await emit(page, 'vadu-request', { fileId: id, folderId: '0', platformUrl: URL, platformHost: HOST, nonce: null })
    const f = fileOf(id)
    if (f.start === 'pending') {
      await emit(page, 'session-metadata', {
        fileId: id, fileName: f.name, folderId: `d-${id}`, folderName: f.folder, parentFolderId: f.parent ? 'p' : null,
        parentFolderName: f.parent ?? null, platformUrl: URL, platformHost: HOST, localPath: `/c/${f.name}`,
      })
    }
  }
  await expect.poll(() => page.locator('.session-card').count()).toBe(ids.length)
}

interface Scenario {
  name: string
  options: PageOptions
  setup?: (page: Page) => Promise<void>
  /** Run again after the switch to French, for texts fixed when they were shown. */
  again?: (page: Page) => Promise<void>
  /** [selector, English text, French text]; texts are matched as substrings. */
  texts: Array<[string, string, string]>
  allowedErrors?: RegExp[]
}

const minutesAgo = (page: Page, m: number) => page.evaluate((ms) => new Date(Date.now() - ms).toISOString(), m * 60_000)

const scenarios: Scenario[] = [
  {
    name: 'pairing-no-account',
    options: { replies: { get_language: { value: 'en' }, is_paired: { value: false } } },
    texts: [
      ['.view-title', 'Pair this computer', 'Appairer cet ordinateur'],
      ['.hint-block', 'Where to find it?', 'Où le trouver ?'],
      ['.btn-primary', 'Pair', 'Appairer'],
    ],
  },
  {
    name: 'pairing-submitting',
    options: { replies: { get_language: { value: 'en' }, is_paired: { value: false }, pair_with_code: { pending: true } } },
    setup: async (page) => {
      await page.locator('#pairing-code').click()
      await page.keyboard.type('ab12-cd34')
      await expect.poll(() => page.locator('#pairing-code').inputValue()).toBe('AB12CD34')
    },
    texts: [['.btn-primary', 'Pairing…', 'Appairage…']],
  },
  {
    name: 'pairing-error-details',
    options: {
      replies: {
        get_language: { value: 'en' },
        is_paired: { value: false },
        pair_with_code: {
          error:
            'oauth token exchange failed (400): {"error":"invalid.grant in /oauth2/token","error_description":"The authorization code has expired or the verifier does not match"}',
        },
      },
    },
    setup: async (page) => {
      await page.locator('#pairing-code').click()
      await page.keyboard.type('ab12cd34')
      await page.locator('.details-toggle').click()
    },
    again: async (page) => {
      await page.locator('.btn-primary').click()
      await page.locator('.details-toggle').click()
    },
    texts: [
      ['.msg-summary', 'OAuth exchange rejected by the platform (invalid.grant)', 'Échange OAuth refusé par la plateforme'],
      ['.details-toggle', 'Hide details', 'Masquer les détails'],
      ['.msg-details', '"error": "invalid.grant in /oauth2/token"', '"error": "invalid.grant in /oauth2/token"'],
    ],
  },
  {
    name: 'main-one-account',
    options: { replies: mainReplies() },
    texts: [
      ['.empty-title', 'No changes in progress', 'Aucune modification en cours'],
      ['.bar-identity', 'alice.martin', 'alice.martin'],
      ['.bar-host', HOST, HOST],
    ],
  },
  {
    name: 'accounts-several',
    options: {
      replies: mainReplies({
        get_paired_accounts: {
          value: [
            account('https://files.lumandra.example', 'b.durand', true),
            ALICE,
            account('https://intranet.example.org/', null),
          ],
        },
      }),
    },
    setup: async (page) => {
      await page.locator('.strip-bar').click()
    },
    texts: [
      ['.bar-header', 'Paired accounts', 'Comptes appairés'],
      ['.account-row.is-invalid .row-warning', 'Session expired — re-pair this account', 'Session expirée — ré-appairez ce compte'],
      ['.row-pending', 'Paired account…', 'Compte appairé…'],
      ['.btn-add', 'Pair another account', 'Appairer un autre compte'],
      ['.btn-linky', 'Sign out all', 'Tout déconnecter'],
    ],
  },
  {
    name: 'accounts-invalid',
    options: { replies: mainReplies({ get_paired_accounts: { value: [account(URL, 'alice.martin', true)] } }) },
    texts: [
      ['.bar-identity', 'alice.martin', 'alice.martin'],
      ['.bar-alert', '1', '1'],
    ],
  },
  {
    name: 'accounts-confirm-sign-out',
    options: { replies: mainReplies({ get_paired_accounts: { value: [ALICE, account('https://files.lumandra.example', 'bob')] } }) },
    setup: async (page) => {
      await page.locator('.strip-bar').click()
      await page.locator('.btn-remove').first().click()
      await page.locator('.dialog-panel').waitFor()
    },
    again: async (page) => {
      await page.locator('.btn-cancel').click()
      await page.locator('.dialog-panel').waitFor({ state: 'detached' })
      await page.locator('.btn-remove').first().click()
      await page.locator('.dialog-panel').waitFor()
    },
    texts: [
      ['.dialog-title', 'Sign out alice.martin (app.kestro.example)?', 'Déconnecter alice.martin (app.kestro.example) ?'],
      ['.btn-confirm', 'Sign out', 'Déconnecter'],
      ['.btn-cancel', 'Cancel', 'Annuler'],
    ],
  },
  {
    name: 'sessions-opening',
    options: { replies: mainReplies() },
    setup: async (page) => {
      await openFiles(page, ['lock', 'down'])
      await emit(page, 'file-download-progress', { fileId: 'down', platformHost: HOST, transferred: 45, total: 100 })
    },
    texts: [
      ['.section-title', 'Ongoing edits', 'Modifications en cours'],
      ['[data-status=locking] .status-text', 'Locking...', 'Verrouillage...'],
      ['[data-status=downloading] .status-text', 'Downloading...', 'Téléchargement...'],
    ],
  },
  {
    name: 'sessions-editing',
    options: { replies: mainReplies() },
    setup: async (page) => {
      await openFiles(page, ['edit', 'edit2'])
      for (const id of ['edit', 'edit2']) await emit(page, 'file-synced', { fileId: id, platformHost: HOST })
    },
    texts: [
      ['.session-card:nth-child(1) .status-text', 'Opened in', 'Ouvert dans'],
      ['.session-card:nth-child(1) .lock-text', 'Locked for others · saved just now', "Verrouillé pour les autres · enregistré à l'instant"],
      ['.session-card:nth-child(2) .lock-text', 'Text Editor does not lock this file', 'Text Editor ne verrouille pas ce fichier'],
      ['.session-card:nth-child(2) .saved-line', 'saved just now', "enregistré à l'instant"],
    ],
  },
  {
    name: 'sessions-uploading',
    options: { replies: mainReplies() },
    setup: async (page) => {
      await openFiles(page, ['up', 'up2'])
      for (const id of ['up', 'up2']) await emit(page, 'file-uploading', { fileId: id, platformHost: HOST })
      await emit(page, 'file-upload-progress', { fileId: 'up', platformHost: HOST, transferred: 2, total: 5 })
    },
    texts: [
      ['.session-card:nth-child(1) .status-text', 'Uploading', 'Envoi en cours'],
      ['.session-card:nth-child(1) .app-pill', 'LibreOffice Impress', 'LibreOffice Impress'],
      ['.session-card:nth-child(1) .finish-btn', 'Finish', 'Terminer'],
    ],
  },
  {
    name: 'sessions-failed',
    options: { replies: mainReplies() },
    setup: async (page) => {
      await openFiles(page, ['sync', 'err'])
      await emit(page, 'file-app-detected', { fileId: 'sync', platformHost: HOST, appName: 'LibreOffice Writer' })
      await emit(page, 'file-sync-failed', {
        fileId: 'sync', platformHost: HOST, error: 'Upload failed (403): Forbidden', final: true, offline: false,
      })
    },
    texts: [
      ['[data-status=sync_error] .status-text', 'An error occurred while uploading', "Une erreur est survenue lors de l'envoi"],
      ['[data-status=sync_error] .app-pill', 'LibreOffice Writer', 'LibreOffice Writer'],
      ['[data-status=error] .file-name', 'Could not open the file', "Impossible d'ouvrir le fichier"],
      ['[data-status=sync_error] .lock-text', 'Your changes are kept on your computer. Last attempt just now.',
        'Vos modifications sont conservées sur votre ordinateur. Dernière tentative à l\'instant.'],
      ['[data-status=sync_error] .retry-btn', 'Retry', 'Réessayer'],
      ['[data-status=error] .error-message', '`start_vadu_session` is not available yet', '`start_vadu_session` is not available yet'],
      ['.chip-error', '2', '2'],
    ],
  },
  {
    name: 'sessions-offline-conflict',
    options: { replies: mainReplies() },
    setup: async (page) => {
      await openFiles(page, ['off', 'conf'])
      await emit(page, 'file-sync-failed', { fileId: 'off', platformHost: HOST, error: 'no route', final: false, offline: true })
      await emit(page, 'file-conflict', {
        fileId: 'conf', platformHost: HOST, fileName: 'Contract.docx', modifiedBy: 'Marie Dupont',
        modifiedAt: await minutesAgo(page, 3), nextVersion: 5,
      })
    },
    texts: [
      ['[data-status=offline] .status-text', 'Offline', 'Hors ligne'],
      ['[data-status=offline] .lock-text', 'You can retry the upload as soon as the network is back.',
        "Vous pourrez réessayer l'envoi dès le retour du réseau."],
      ['[data-status=conflict] .resolve-btn', 'Open resolution', 'Ouvrir la résolution'],
      ['.chip-conflict', '1', '1'],
    ],
  },
  {
    name: 'recovery-banner',
    options: {
      replies: mainReplies({
        get_recovery_report: {
          value: [
            { fileId: 'r1', fileName: 'Minutes 12-03.docx', status: 'sent', platformUrl: URL, platformHost: HOST, folderId: '3', modifiedBy: null, modifiedAt: null, nextVersion: null },
            { fileId: 'r2', fileName: 'Forecast with a rather long file name.xlsx', status: 'failed', platformUrl: URL, platformHost: HOST, folderId: '3', modifiedBy: null, modifiedAt: null, nextVersion: null },
            { fileId: 'r3', fileName: 'Logo.png', status: 'conflict', platformUrl: URL, platformHost: HOST, folderId: '3', modifiedBy: 'Eve', modifiedAt: null, nextVersion: 3 },
          ],
        },
      }),
    },
    texts: [
      ['.recovery-title', '3 files recovered', '3 fichiers récupérés'],
      ['.recovery-desc', 'some could not be sent', "certaines n'ont pas pu être envoyées"],
      ['.recovery-row:nth-child(3) .recovery-btn', 'Resolve', 'Résoudre'],
    ],
  },
]

const conflictRecord = (over: Record<string, unknown> = {}) => ({
  fileId: 'conf', fileName: 'Contract — final draft.docx', folderId: 'd-conf', folderName: 'Legal', parentFolderId: null,
  parentFolderName: null, platformUrl: URL, localPath: '/c/Contract.docx', status: 'conflict', locked: true,
  lastSynced: '2025-03-26T08:30:00.000Z', lastAttemptAt: null, conflictBy: 'Marie Dupont',
  conflictAt: '2025-03-26T09:05:00.000Z', conflictNextVersion: 5, error: null, appName: 'LibreOffice Writer',
  uploadProgress: null, ...over,
})

const conflictScenarios: Scenario[] = [
  {
    name: 'conflict-window',
    options: { label: 'conflict' },
    setup: async (page) => {
      await emit(page, 'conflict-session-changed', conflictRecord())
    },
    texts: [
      ['.dlg-heading h2', 'Conflict detected', 'Conflit détecté'],
      ['.dlg-text', 'Contract — final draft.docx was modified on the platform by Marie Dupont at',
        'Contract — final draft.docx a été modifié sur la plateforme par Marie Dupont à'],
      ['.option-selected .option-title', 'Keep both', 'Conserver les deux'],
      ['.badge', 'Recommended', 'Recommandé'],
      ['.btn-primary', 'Confirm', 'Confirmer'],
    ],
  },
  {
    name: 'conflict-window-resolving',
    options: { label: 'conflict' },
    setup: async (page) => {
      await emit(page, 'conflict-session-changed', conflictRecord({ conflictBy: null, conflictAt: null }))
      await page.locator('[data-action=overwrite]').click()
      await page.locator('.btn-primary').click()
    },
    texts: [
      ['.status-busy', 'Resolving...', 'Résolution en cours...'],
      ['.dlg-text', 'by another user', 'par un autre utilisateur'],
    ],
  },
  {
    name: 'conflict-window-failed',
    options: { label: 'conflict' },
    setup: async (page) => {
      await emit(page, 'conflict-session-changed', conflictRecord({ error: '`resolve_conflict_keep_both` is not available yet' }))
    },
    texts: [['.status-error', 'The resolution failed — nothing was changed. Try again.', 'La résolution a échoué — rien n\'a été modifié. Réessayez.']],
  },
  {
    name: 'conflict-window-empty',
    options: { label: 'conflict' },
    texts: [['.empty-state', 'No active conflict.', 'Aucun conflit actif.']],
  },
]

async function checkTexts(page: Page, texts: Scenario['texts'], column: 1 | 2) {
  for (const row of texts) {
    const locator = page.locator(row[0]).first()
    await expect.poll(() => locator.textContent(), { timeout: 5000 }).toContain(row[column])
  }
}

describe.each([1, 2])('at scale %i', (scale) => {
  it.each([...scenarios, ...conflictScenarios].map((s) => [s.name, s] as const))('%s', async (name, scenario) => {
    const conflictWindow = scenario.options.label === 'conflict'
    const page = await openPage({
      ...scenario.options,
      scale,
      viewport: conflictWindow ? { width: 470, height: 430 } : undefined,
    })
    await page.locator(conflictWindow ? '[data-view=conflict]' : '.app').first().waitFor()
    if (scenario.setup) await scenario.setup(page)
    await checkTexts(page, scenario.texts, 1)
    await page.evaluate(() => document.fonts.ready)
    await expectNothingClipped(page)
    await shot(page, `${name}-en`, scale)

    await emit(page, 'language-changed', { language: 'fr' })
    if (scenario.again) await scenario.again(page)
    await checkTexts(page, scenario.texts, 2)
    await expectNothingClipped(page)
    await shot(page, `${name}-fr`, scale)
    await expectCleanPage(page, scenario.allowedErrors)
  })
})

describe('panel behaviour in the browser', () => {
  it('the field of the pairing form cuts text pasted from the keyboard at 8 characters', async () => {
    const page = await openPage({ replies: { is_paired: { value: false } } })
    const field = page.locator('#pairing-code')
    await field.click()
    await page.keyboard.insertText('abcd efgh')
    await expect.poll(() => field.inputValue()).toBe('ABCDEFG')
    expect((await calls(page)).some((c) => c[0] === 'pair_with_code')).toBe(false)
    await expectCleanPage(page)
  })

  it("Finish's tooltip shows on hovering it and goes with the card it closes", async () => {
    const page = await openPage({ replies: mainReplies({ stop_vadu_session: { value: null } }) })
    await page.locator('.app').first().waitFor()
    await openFiles(page, ['edit'])
    const finish = page.locator('.session-card .finish-btn')
    const tip = page.locator('.session-card .card-tip')
    await finish.hover()
    await expect.poll(() => tip.evaluate((el) => getComputedStyle(el).opacity)).toBe('1')
    expect(await tip.textContent()).toBe('Close session')
    expect(await finish.getAttribute('title')).toBeNull()
    await finish.click()
    await expect.poll(() => page.locator('.session-card').count()).toBe(0)
    expect(await page.getByText('Close session').count()).toBe(0)
    await expectCleanPage(page)
  })

  it('a conflict in the main view asks the shell for the conflict window', async () => {
    const page = await openPage({ replies: mainReplies() })
    await page.locator('.app').first().waitFor()
    await openFiles(page, ['conf'])
    await emit(page, 'file-conflict', { fileId: 'conf', platformHost: HOST, modifiedBy: 'Eve', modifiedAt: null, nextVersion: 2 })
    await expect.poll(async () => (await calls(page)).map((c) => c[0])).toContain('window:create')
    const create = (await calls(page)).find((c) => c[0] === 'window:create')![1] as { args: Record<string, unknown> }
    expect(create.args).toMatchObject({ label: 'conflict', title: 'Conflict resolution', width: 470, height: 430 })
    await expectCleanPage(page)
  })
})
