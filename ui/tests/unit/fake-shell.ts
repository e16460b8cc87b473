import type { ShellInternals } from '../../src/shell'

type Handler = (payload: unknown) => void
type CommandReply = (args: Record<string, unknown>) => unknown

export interface FakeShell {
  internals: ShellInternals
  /** Every core command sent, in order. */
  invoked: Array<{ cmd: string; args: Record<string, unknown> }>
  /** Every window operation sent, in order. */
  windowCalls: Array<{ label: string | null; op: string; args?: object }>
  emitted: Array<{ label: string; event: string; payload: unknown }>
  opened: unknown[][]
  unlistened: number[]
  /** Delivers an event to this page's listeners of that name. */
  emit(event: string, payload?: unknown): void
  listenerCount(event: string): number
}

/**
 * A stand-in for the object that the desktop shell injects into the page.
 * A command's reply comes from `commands` (a thrown value or a rejected
 * promise fails the call); commands without a reply answer null.
 */
export function installFakeShell(
  options: {
    label?: string
    commands?: Record<string, CommandReply>
    windowOps?: Record<string, (label: string | null, args?: object) => unknown>
  } = {},
): FakeShell {
  const listeners = new Map<number, { event: string; handler: Handler }>()
  let nextId = 1
  const fake: FakeShell = {
    invoked: [],
    windowCalls: [],
    emitted: [],
    opened: [],
    unlistened: [],
    emit(event, payload = null) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload)
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length
    },
    internals: {
      currentWindowLabel: options.label ?? 'main',
      async invoke(cmd, args) {
        fake.invoked.push({ cmd, args: args as Record<string, unknown> })
        const reply = options.commands?.[cmd]
        return reply ? reply(args as Record<string, unknown>) : null
      },
      async listen(event, handler) {
        const id = nextId++
        listeners.set(id, { event, handler })
        return id
      },
      async unlisten(id) {
        fake.unlistened.push(id)
        listeners.delete(id)
      },
      async emitTo(label, event, payload) {
        fake.emitted.push({ label, event, payload })
      },
      async window(label, op, args) {
        fake.windowCalls.push(args === undefined ? { label, op } : { label, op, args })
        const reply = options.windowOps?.[op]
        return reply ? reply(label, args) : null
      },
      async openUrl(...args: unknown[]) {
        fake.opened.push(args)
      },
      async clipboardWriteText() {},
      async clipboardReadText() {
        return ''
      },
    },
  }
  window.__KV_INTERNALS__ = fake.internals
  return fake
}

export function removeFakeShell() {
  delete window.__KV_INTERNALS__
}
