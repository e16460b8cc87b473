import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { useI18n } from 'vue-i18n'
import { dateTimeLocale, detectLocale, i18n, setLocale } from '../../src/i18n'

afterEach(() => {
  vi.restoreAllMocks()
  setLocale('en')
})

describe('detectLocale', () => {
  it.each([
    ['fr-CA', 'fr'],
    ['FR', 'fr'],
    ['fr', 'fr'],
    ['de-DE', 'en'],
    ['en-GB', 'en'],
    ['', 'en'],
    ['f', 'en'],
  ])('web-view language %j gives %s', (language, expected) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language)
    expect(detectLocale()).toBe(expected)
  })
})

describe('setLocale', () => {
  it.each([
    ['FR-fr', 'fr', 'fr-FR'],
    ['fr', 'fr', 'fr-FR'],
    ['es', 'en', 'en-US'],
    ['EN', 'en', 'en-US'],
    ['', 'en', 'en-US'],
  ])('%j gives the catalogue language %s and the date locale %s', (language, code, dateLocale) => {
    setLocale(code === 'fr' ? 'en' : 'fr')
    expect(setLocale(language)).toBe(code)
    expect(i18n.global.locale.value).toBe(code)
    expect(dateTimeLocale.value).toBe(dateLocale)
  })

  it('changes the texts already on screen at once', async () => {
    const Probe = defineComponent(() => {
      const { t } = useI18n()
      return () => h('p', t('card.finish'))
    })
    const wrapper = mount(Probe, { global: { plugins: [i18n] } })
    expect(wrapper.text()).toBe('Finish')
    setLocale('fr')
    await nextTick()
    expect(wrapper.text()).toBe('Terminer')
    setLocale('en-US')
    await nextTick()
    expect(wrapper.text()).toBe('Finish')
    wrapper.unmount()
  })
})
