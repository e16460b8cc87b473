import { readonly, ref } from 'vue'
import { createI18n } from 'vue-i18n'
import en from './locales/en.json'
import fr from './locales/fr.json'

export type LanguageCode = 'fr' | 'en'
export type DateTimeLocale = 'fr-FR' | 'en-US'

function toLanguageCode(language: string): LanguageCode {
  return language.toLowerCase().startsWith('fr') ? 'fr' : 'en'
}

function dateTimeLocaleOf(code: LanguageCode): DateTimeLocale {
  return code === 'fr' ? 'fr-FR' : 'en-US'
}

/** The web view's language reduced to one of the two catalogue languages. */
export function detectLocale(): LanguageCode {
  const language = typeof navigator !== 'undefined' ? navigator.language : ''
  return toLanguageCode(language || 'en')
}

const initialLanguage = detectLocale()
const currentDateTimeLocale = ref<DateTimeLocale>(dateTimeLocaleOf(initialLanguage))

/** The locale that dates and times on screen are formatted with; follows `setLocale`. */
export const dateTimeLocale = readonly(currentDateTimeLocale)

export const i18n = createI18n({
  legacy: false,
  locale: initialLanguage,
  fallbackLocale: 'en',
  messages: { en, fr },
  // Both catalogues are complete; a fallback to English is expected only for
  // keys a view builds at run time (unknown card statuses), so don't warn.
  fallbackWarn: false,
})

/** Switches every text on screen and the date and time locale at once. */
export function setLocale(language: string): LanguageCode {
  const code = toLanguageCode(language)
  i18n.global.locale.value = code
  currentDateTimeLocale.value = dateTimeLocaleOf(code)
  return code
}
