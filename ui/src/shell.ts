// The page's only way to the desktop shell: the object that the native shell
// installs on `window` before any script of the page runs. Everything else in
// the front end goes through the typed functions below.

export interface ShellInternals {
  currentWindowLabel: string
  invoke(cmd: string, args: object): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): Promise<number>
  unlisten(id: number): Promise<void>
  emitTo(label: string, event: string, payload: unknown): Promise<void>
  window(label: string | null, op: string, args?: object): Promise<unknown>
  openUrl(url: string, app?: string): Promise<void>
  clipboardWriteText(text: string): Promise<void>
  clipboardReadText(): Promise<string>
}

declare global {
  interface Window {
    __KV_INTERNALS__?: ShellInternals
  }
}

const NO_SHELL = 'desktop shell unavailable'

function internals(): ShellInternals | undefined {
  return typeof window !== 'undefined' ? window.__KV_INTERNALS__ : undefined
}

// Every failure reaches the callers as a text, whatever the shell rejected with.
function withShell<T>(call: (shell: ShellInternals) => Promise<T>): Promise<T> {
  const shell = internals()
  if (!shell) return Promise.reject(NO_SHELL)
  try {
    return Promise.resolve(call(shell)).catch((e: unknown) => Promise.reject(errorText(e)))
  } catch (e) {
    return Promise.reject(errorText(e))
  }
}

/** The text of a failed shell call: the core and the shell fail with texts. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

/** Calls one core command; the arguments' keys are in lower camel case. */
export function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  return withShell((shell) => shell.invoke(command, args) as Promise<T>)
}

export interface ShellEvent<T> {
  event: string
  id: number
  payload: T
}

/** Stops a subscription; never fails (a failure is written to the console). */
export type UnlistenFn = () => Promise<void>

/**
 * Subscribes to a named event sent to this page (by the core or by another
 * window). The answer stops the subscription; calling it again does nothing.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  let id = -1
  id = await withShell((shell) =>
    shell.listen(event, (payload) => handler({ event, id, payload: payload as T })),
  )
  let active = true
  return async () => {
    if (!active) return
    active = false
    await withShell((shell) => shell.unlisten(id)).catch((e: unknown) => {
      console.warn(`Failed to stop listening to ${event}:`, e)
    })
  }
}

/** Sends an event to the listeners of the windows with that label; none is no error. */
export function emitTo(label: string, event: string, payload: unknown = null): Promise<void> {
  return withShell((shell) => shell.emitTo(label, event, payload))
}

/** The shell's event that tells every window that a window is gone. */
export const WINDOW_DESTROYED_EVENT = 'kv://window-destroyed'

export type UserAttentionKind = 'Critical' | 'Informational'

/** A handle on one window of the agent; calls on a window that is gone fail. */
export class ShellWindow {
  /** `null` addresses the page's own window. */
  private readonly target: string | null

  constructor(
    readonly label: string,
    own = false,
  ) {
    this.target = own ? null : label
  }

  private call<T = void>(op: string, args?: object): Promise<T> {
    return withShell((shell) => shell.window(this.target, op, args) as Promise<T>)
  }

  show(): Promise<void> {
    return this.call('show')
  }

  hide(): Promise<void> {
    return this.call('hide')
  }

  close(): Promise<void> {
    return this.call('close')
  }

  unminimize(): Promise<void> {
    return this.call('unminimize')
  }

  setFocus(): Promise<void> {
    return this.call('setFocus')
  }

  isVisible(): Promise<boolean> {
    return this.call<unknown>('isVisible').then((visible) => visible === true)
  }

  requestUserAttention(kind: UserAttentionKind = 'Critical'): Promise<void> {
    return this.call('requestUserAttention', { kind })
  }

  /** Resizes the window's inner area, in logical pixels. */
  setSize(width: number, height: number): Promise<void> {
    return this.call('setSize', { width, height })
  }

  /** Calls the handler once the window is destroyed (closed by the user or by a page). */
  onDestroyed(handler: () => void): Promise<UnlistenFn> {
    return listen<{ label?: unknown } | null>(WINDOW_DESTROYED_EVENT, (e) => {
      if (e.payload?.label === this.label) handler()
    })
  }
}

/** The label of this page's window, as the shell gave it at load ("" without a shell). */
export function currentWindowLabel(): string {
  return internals()?.currentWindowLabel ?? ''
}

/** A handle on this page's own window. */
export function getCurrentWindow(): ShellWindow {
  return new ShellWindow(currentWindowLabel(), true)
}

/** The labels of the agent's open windows. */
export async function getAllWindowLabels(): Promise<string[]> {
  const labels = await withShell((shell) => shell.window(null, 'getAllWindows'))
  return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === 'string') : []
}

/** The open window with that label, or null. */
export async function findWindow(label: string): Promise<ShellWindow | null> {
  const labels = await getAllWindowLabels()
  return labels.includes(label) ? new ShellWindow(label) : null
}

export interface WebviewWindowOptions {
  label: string
  /** The page inside the application; both windows load the entry page. */
  url?: string
  title: string
  width: number
  height: number
  center?: boolean
  resizable?: boolean
  decorations?: boolean
  alwaysOnTop?: boolean
  focus?: boolean
  skipTaskbar?: boolean
  visibleOnAllWorkspaces?: boolean
}

/**
 * Creates a web-view window. Settles once the shell reports the window created
 * (with its handle) or its creation failed (with the shell's error).
 */
export async function createWebviewWindow(options: WebviewWindowOptions): Promise<ShellWindow> {
  const { label, url = 'index.html', ...rest } = options
  await withShell((shell) => shell.window(null, 'create', { label, url, ...rest }))
  return new ShellWindow(label)
}

/**
 * Opens a URL (or path) with the system's default handler, or with `app` when
 * given. A failure is passed to the caller.
 */
export function openExternal(url: string, app?: string): Promise<void> {
  return withShell((shell) => (app === undefined ? shell.openUrl(url) : shell.openUrl(url, app)))
}

export function clipboardReadText(): Promise<string> {
  return withShell((shell) => shell.clipboardReadText())
}

export function clipboardWriteText(text: string): Promise<void> {
  return withShell((shell) => shell.clipboardWriteText(text))
}
