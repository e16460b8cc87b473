import { afterEach, describe, expect, it } from 'vitest'
import { i18n, setLocale } from '../../src/i18n'
import { isCompleteCode, normalizePairingCode, parsePairingError, platformLabel } from '../../src/pairing'

const t = (key: string, named?: Record<string, unknown>) =>
  named ? i18n.global.t(key, named) : i18n.global.t(key)

afterEach(() => setLocale('en'))

describe('pairing code', () => {
  it.each([
    ['ab12-cd 34', 'AB12CD34'],
    ['  ab12 \t cd34\n', 'AB12CD34'],
    ['ab--12', 'AB12'],
    ['a_b-é', 'A_BÉ'],
    ['', ''],
  ])('%j normalises to %j', (text, code) => {
    expect(normalizePairingCode(text)).toBe(code)
  })

  it.each([
    ['AB12CD34', true],
    ['12345678', true],
    ['AB12CD3', false],
    ['AB12CD345', false],
    ['AB12_D34', false],
    ['AB12ÉD34', false],
    ['ab12cd34', false],
  ])('%j is sent by itself: %s', (code, complete) => {
    expect(isCompleteCode(code)).toBe(complete)
  })
})

describe('pairing errors', () => {
  it.each([
    [
      'invalid grant from the token endpoint',
      'oauth token exchange failed (400): {"error":"invalid.grant in /oauth2/token","hint":"verifier"}',
      'OAuth exchange rejected by the platform (invalid.grant) — PKCE verification failed. See details.',
      '{\n  "error": "invalid.grant in /oauth2/token",\n  "hint": "verifier"\n}',
    ],
    [
      'another JSON error',
      'oauth token exchange failed (403): {"error":"access_denied"}',
      'Error 403 — access_denied',
      '{\n  "error": "access_denied"\n}',
    ],
    [
      'an empty JSON object',
      'oauth token exchange failed (401): {}',
      'Error 401 — unexpected response',
      '{}',
    ],
    [
      'a JSON value that is no object',
      'oauth token exchange failed (502):  [1,2]',
      'Error 502 — unexpected response',
      '[\n  1,\n  2\n]',
    ],
    [
      'a body that is not JSON, several lines long',
      'oauth token exchange failed (500): <html>\nBad gateway\n</html>  ',
      'Error 500',
      '<html>\nBad gateway\n</html>',
    ],
    [
      'a JSON null',
      'oauth token exchange failed (500): null',
      'Error 500',
      'null',
    ],
    [
      'the prefix in the middle of the text',
      'http error: oauth token exchange failed (400): {"error":"invalid.grant"}',
      'OAuth exchange rejected by the platform (invalid.grant) — PKCE verification failed. See details.',
      '{\n  "error": "invalid.grant"\n}',
    ],
    [
      'a 2xx body that is not a token answer',
      'oauth token exchange failed (200): body was not JSON: expected value — raw: ok',
      'Error 200',
      'body was not JSON: expected value — raw: ok',
    ],
    ['no relay knows the code', 'Unknown code — check it and try again.', 'Unknown code — check it and try again.', null],
    ['a relay refusal', 'relvane returned 500: overloaded', 'relvane returned 500: overloaded', null],
    ['a storage failure', 'storage error: keyring error: locked', 'storage error: keyring error: locked', null],
    ['a prefix without a body', 'oauth token exchange failed (400):', 'oauth token exchange failed (400):', null],
  ])('%s', (_, text, summary, details) => {
    expect(parsePairingError(t, text)).toEqual({ summary, details })
  })

  it('speaks the page language', () => {
    setLocale('fr')
    expect(parsePairingError(t, 'oauth token exchange failed (401): {"error":null}').summary).toBe(
      'Erreur 401 — réponse inattendue',
    )
    expect(parsePairingError(t, 'oauth token exchange failed (500): down').summary).toBe('Erreur 500')
  })
})

describe('platformLabel', () => {
  it.each([
    ['https://app.kestro.example', 'app.kestro.example'],
    ['http://App.example:8080/base/', 'App.example:8080/base/'],
    ['HTTPS://x.example', 'HTTPS://x.example'],
  ])('%j gives %j', (url, label) => {
    expect(platformLabel(url)).toBe(label)
  })
})
