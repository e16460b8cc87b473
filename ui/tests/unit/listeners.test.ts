import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { useListeners } from '../../src/listeners'
import { installFakeShell, removeFakeShell } from './fake-shell'

afterEach(() => {
  vi.restoreAllMocks()
  removeFakeShell()
})

describe('the listeners of a view', () => {
  it('are all stopped at the end, also one whose registration was still on its way', async () => {
    const fake = installFakeShell()
    const realListen = fake.internals.listen
    let release!: () => void
    fake.internals.listen = (event, handler) =>
      event === 'late' ? new Promise<void>((r) => (release = r)).then(() => realListen(event, handler)) : realListen(event, handler)
    const listeners = useListeners()
    const seen: unknown[] = []
    await listeners.on('early', (p) => seen.push(p))
    const late = listeners.on('late', (p) => seen.push(p))
    fake.emit('early', 1)
    listeners.stopAll()
    expect(listeners.ended).toBe(true)
    release()
    await late
    await flushPromises()
    fake.emit('early', 2)
    fake.emit('late', 3)
    expect(seen).toEqual([1])
    expect(fake.listenerCount('early') + fake.listenerCount('late')).toBe(0)
  })

  it('write a refused subscription to the console and go on', async () => {
    const fake = installFakeShell()
    fake.internals.listen = () => Promise.reject('no bridge')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await useListeners().on('x', () => {})
    expect(warn).toHaveBeenCalledWith('Could not listen to x:', 'no bridge')
  })
})
