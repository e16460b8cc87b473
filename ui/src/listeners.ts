// The event subscriptions of one mounted view: registered one after the
// other while the view mounts, all stopped when it unmounts, including those
// whose registration was still on its way then.
import { listen, type UnlistenFn } from './shell'

export interface Listeners {
  /** Subscribes the handler to the payloads of an event; a failure goes to the console. */
  on<T = unknown>(event: string, handler: (payload: T) => void): Promise<void>
  /** True once `stopAll` ran: a mount that is still going on stops there. */
  readonly ended: boolean
  stopAll(): void
}

export function useListeners(): Listeners {
  const stops: UnlistenFn[] = []
  let ended = false
  return {
    async on<T>(event: string, handler: (payload: T) => void) {
      try {
        const stop = await listen<T>(event, (e) => handler(e.payload))
        if (ended) void stop()
        else stops.push(stop)
      } catch (e) {
        console.warn(`Could not listen to ${event}:`, e)
      }
    },
    get ended() {
      return ended
    },
    stopAll() {
      ended = true
      for (const stop of stops.splice(0)) void stop()
    },
  }
}
