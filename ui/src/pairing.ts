// The rules of the pairing form: what a typed code becomes, when it goes out
// by itself, and how a refused pairing is explained.
import type { Translate } from './format'

/** Blanks and hyphens out, letters in capitals: "ab12-cd 34" gives "AB12CD34". */
export function normalizePairingCode(text: string): string {
  return text.replace(/[\s-]+/g, '').toUpperCase()
}

/** Only a code of exactly 8 letters A-Z and digits is sent without a key press. */
export function isCompleteCode(code: string): boolean {
  return /^[A-Z0-9]{8}$/.test(code)
}

export interface PairingErrorText {
  summary: string
  details: string | null
}

// The core reports a refused token exchange as "oauth token exchange failed
// (status): body"; the body is the platform's answer, often a JSON object.
const TOKEN_EXCHANGE = /oauth token exchange failed \((\d+)\):\s*([\s\S]+)$/

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

/** The summary shown in the error box and, for a token-exchange failure, its technical details. */
export function parsePairingError(t: Translate, text: string): PairingErrorText {
  const match = TOKEN_EXCHANGE.exec(text)
  if (!match) return { summary: text, details: null }
  const status = match[1]
  const body = match[2].trim()
  const parsed = parseJson(body)
  if (!parsed.ok || parsed.value === null) {
    return { summary: t('pairing.errorShort', { status }), details: body === '' ? null : body }
  }
  const value = parsed.value
  const member = typeof value === 'object' ? (value as Record<string, unknown>).error : undefined
  // An error such as "invalid.grant in /oauth2/token" is named by its first word.
  const key = member === undefined || member === null ? '' : String(member).split(/\s+in\s+/)[0]
  const summary =
    key === 'invalid.grant'
      ? t('pairing.errorInvalidGrant')
      : t('pairing.errorStatus', { status, key: key === '' ? t('pairing.errorUnexpected') : key })
  return { summary, details: JSON.stringify(value, null, 2) }
}

/** The platform named in "Paired on ...": its URL without a leading "http://" or "https://". */
export function platformLabel(url: string): string {
  if (url.startsWith('https://')) return url.slice('https://'.length)
  if (url.startsWith('http://')) return url.slice('http://'.length)
  return url
}
