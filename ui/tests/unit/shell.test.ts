import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  clipboardReadText,
  createWebviewWindow,
  currentWindowLabel,
  emitTo,
  findWindow,
  getCurrentWindow,
  invoke,
  listen,
  openExternal,
  ShellWindow,
  WINDOW_DESTROYED_EVENT,
} from '../../src/shell'
import { installFakeShell, removeFakeShell } from './fake-shell'

afterEach(() => {
  removeFakeShell()
  vi.restoreAllMocks()
})

describe('core commands', () => {
  it('sends the command with its arguments and gives back the answer', async () => {
    const fake = installFakeShell({ commands: { is_paired: () => true } })
    await expect(invoke('is_paired')).resolves.toBe(true)
    await invoke('start_vadu_session', { fileId: '42', folderId: '0', platformUrl: 'https://a.b' })
    expect(fake.invoked).toEqual([
      { cmd: 'is_paired', args: {} },
      { cmd: 'start_vadu_session', args: { fileId: '42', folderId: '0', platformUrl: 'https://a.b' } },
    ])
  })

  it.each([
    ['a rejected text', () => Promise.reject('Session not found'), 'Session not found'],
    ['a thrown Error', () => { throw new Error('boom') }, 'boom'],
    ['a rejected object', () => Promise.reject({ code: 7 }), '{"code":7}'],
  ])('fails with the error as text for %s', async (_, reply, text) => {
    installFakeShell({ commands: { retry_upload: reply } })
    await expect(invoke('retry_upload', { fileId: '1' })).rejects.toBe(text)
  })

  it('fails clearly when the page runs without the desktop shell', async () => {
    removeFakeShell()
    await expect(invoke('is_paired')).rejects.toBe('desktop shell unavailable')
    await expect(listen('x', () => {})).rejects.toBe('desktop shell unavailable')
    expect(currentWindowLabel()).toBe('')
  })
})

describe('events', () => {
  it('hands each event to the handler with its name, id and payload until unlistened', async () => {
    const fake = installFakeShell()
    const seen: unknown[] = []
    const unlisten = await listen('file-synced', (e) => seen.push(e))
    fake.emit('file-synced', { fileId: '1', platformHost: 'h' })
    fake.emit('file-conflict', { fileId: '1' })
    expect(seen).toEqual([{ event: 'file-synced', id: 1, payload: { fileId: '1', platformHost: 'h' } }])

    await unlisten()
    await unlisten()
    fake.emit('file-synced', { fileId: '2' })
    expect(seen).toHaveLength(1)
    expect(fake.unlistened).toEqual([1])
  })

  it('a failed unlisten is only written to the console', async () => {
    const fake = installFakeShell()
    fake.internals.unlisten = () => Promise.reject('gone')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const unlisten = await listen('file-synced', () => {})
    await expect(unlisten()).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledOnce()
  })

  it('sends an event to the windows of one label', async () => {
    const fake = installFakeShell()
    await emitTo('conflict', 'conflict-session-changed', { fileId: '9' })
    await emitTo('main', 'conflict-popup-ready')
    expect(fake.emitted).toEqual([
      { label: 'conflict', event: 'conflict-session-changed', payload: { fileId: '9' } },
      { label: 'main', event: 'conflict-popup-ready', payload: null },
    ])
  })
})

describe('windows', () => {
  it('addresses the page own window by null and another by its label', async () => {
    const fake = installFakeShell({ label: 'conflict', windowOps: { isVisible: () => true } })
    const own = getCurrentWindow()
    expect(own.label).toBe('conflict')
    const main = new ShellWindow('main')

    await own.hide()
    await own.setSize(470, 212)
    await main.show()
    await main.unminimize()
    await main.setFocus()
    await main.requestUserAttention()
    await expect(main.isVisible()).resolves.toBe(true)
    await main.close()

    expect(fake.windowCalls).toEqual([
      { label: null, op: 'hide' },
      { label: null, op: 'setSize', args: { width: 470, height: 212 } },
      { label: 'main', op: 'show' },
      { label: 'main', op: 'unminimize' },
      { label: 'main', op: 'setFocus' },
      { label: 'main', op: 'requestUserAttention', args: { kind: 'Critical' } },
      { label: 'main', op: 'isVisible' },
      { label: 'main', op: 'close' },
    ])
  })

  it('fails a call on a window that is gone', async () => {
    installFakeShell({ windowOps: { isVisible: () => Promise.reject('window not found') } })
    await expect(new ShellWindow('conflict').isVisible()).rejects.toBe('window not found')
  })

  it.each([
    [['main', 'conflict'], 'conflict', true],
    [['main'], 'conflict', false],
    ['not a list', 'conflict', false],
  ])('finds a window among the open ones %j', async (labels, label, found) => {
    installFakeShell({ windowOps: { getAllWindows: () => labels } })
    const w = await findWindow(label)
    expect(w?.label ?? null).toBe(found ? label : null)
  })

  it('creates a window on the entry page and reports a failed creation', async () => {
    const fake = installFakeShell()
    const options = {
      label: 'conflict', title: 'Conflict resolution', width: 470, height: 430, center: true,
      resizable: false, decorations: true, alwaysOnTop: true, focus: true, skipTaskbar: false,
      visibleOnAllWorkspaces: true,
    }
    const w = await createWebviewWindow(options)
    expect(w.label).toBe('conflict')
    expect(fake.windowCalls).toEqual([{ label: null, op: 'create', args: { ...options, url: 'index.html' } }])

    fake.internals.window = () => Promise.reject('a window labelled conflict already exists')
    await expect(createWebviewWindow(options)).rejects.toBe('a window labelled conflict already exists')
  })

  it('tells when that window, and no other, is destroyed', async () => {
    const fake = installFakeShell()
    const destroyed = vi.fn()
    const stop = await new ShellWindow('conflict').onDestroyed(destroyed)
    fake.emit(WINDOW_DESTROYED_EVENT, { label: 'other' })
    fake.emit(WINDOW_DESTROYED_EVENT, null)
    expect(destroyed).not.toHaveBeenCalled()
    fake.emit(WINDOW_DESTROYED_EVENT, { label: 'conflict' })
    expect(destroyed).toHaveBeenCalledOnce()
    await stop()
    fake.emit(WINDOW_DESTROYED_EVENT, { label: 'conflict' })
    expect(destroyed).toHaveBeenCalledOnce()
  })
})

describe('links and clipboard', () => {
  it('opens a URL with the default handler, or with the application given', async () => {
    const fake = installFakeShell()
    await openExternal('https://files.kestro.example/docs/12')
    await openExternal('https://files.kestro.example/docs/12', 'firefox')
    expect(fake.opened).toEqual([['https://files.kestro.example/docs/12'], ['https://files.kestro.example/docs/12', 'firefox']])
  })

  it('passes a failure to open on to the caller', async () => {
    const fake = installFakeShell()
    fake.internals.openUrl = () => Promise.reject('Not allowed to open path file:///etc/passwd')
    await expect(openExternal('file:///etc/passwd')).rejects.toBe('Not allowed to open path file:///etc/passwd')
  })

  it('reads the clipboard text, or fails when there is none', async () => {
    const fake = installFakeShell()
    fake.internals.clipboardReadText = async () => 'abcd-1234\n'
    await expect(clipboardReadText()).resolves.toBe('abcd-1234\n')
    fake.internals.clipboardReadText = () => Promise.reject('The clipboard contents were not available')
    await expect(clipboardReadText()).rejects.toBe('The clipboard contents were not available')
  })
})
