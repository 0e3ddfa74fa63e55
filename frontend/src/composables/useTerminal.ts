// One SSH session's terminal emulator: keystrokes go out as SSHService.Write,
// size changes as Resize, and the session's output events come in, are
// decoded and written at most once per display frame. The back end holds a session's
// output while no view is attached and once the page is 2 MiB behind, so the
// view attaches right after subscribing, detaches when it lets go, and
// acknowledges every byte after xterm has parsed it.

import { Terminal, type ITheme, type IDisposable } from '@xterm/xterm'
import { FitAddon } from '@xterm/addon-fit'
import { SearchAddon } from '@xterm/addon-search'
import { WebLinksAddon } from '@xterm/addon-web-links'
import '@xterm/xterm/css/xterm.css'
import { getCurrentInstance, onBeforeUnmount, toValue, watch, type MaybeRefOrGetter } from 'vue'
import { attachView, detachView } from '../api/app'
import { getSettingOr } from '../api/settings'
import * as ssh from '../api/ssh'
import { eventText, openURL } from '../bridge'
import { tryDecodeBase64 } from '../lib/base64'
import { readClipboardText, writeClipboardText } from '../lib/clipboard'
import { pasteQuestion, pastedLines, sanitizePaste } from '../lib/paste'
import { CONFIRM_MULTILINE_PASTE } from '../lib/preferences'
import { useDialogStore } from '../stores/dialog'
import { shortcutCommand } from './useShortcuts'

export const DEFAULT_THEME: ITheme = {
  background: '#0d1117',
  foreground: '#e0e0e0',
  cursor: '#58a6ff',
  cursorAccent: '#0d1117',
  selectionBackground: 'rgba(88, 166, 255, 0.3)',
  selectionForeground: '#ffffff',
  black: '#0d1117',
  red: '#f85149',
  green: '#3fb950',
  yellow: '#e3b341',
  blue: '#58a6ff',
  magenta: '#bc8cff',
  cyan: '#39c5cf',
  white: '#e0e0e0',
  brightBlack: '#484f58',
  brightRed: '#ff7b72',
  brightGreen: '#56d364',
  brightYellow: '#e3b341',
  brightBlue: '#79c0ff',
  brightMagenta: '#d2a8ff',
  brightCyan: '#56d4dd',
  brightWhite: '#f0f6fc',
}

const THEME_KEYS = [
  'background', 'foreground', 'cursor',
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const

/** The colours of a stored theme that the terminal takes; anything else keeps xterm's defaults. */
export type TerminalColours = Partial<Record<(typeof THEME_KEYS)[number], string | null>>

export function themeFor(theme: TerminalColours): ITheme {
  const out: ITheme = {}
  for (const key of THEME_KEYS) {
    const value = theme[key]
    if (typeof value === 'string' && value) out[key] = value
  }
  return out
}

export interface UseTerminalOptions {
  /**
   * Asked, on Enter after the session ended, to put a new session in its place.
   * The new id arrives as a change of the session id; a rejection is shown in
   * the terminal and Enter may try again.
   */
  onReconnect?: (sessionId: string) => unknown
  /** Told when the session's end arrives, so a view built later can still show it. */
  onEnded?: (sessionId: string, reason: string) => void
  /** Asked when the view takes a session: the reason it ended, or null while it lives. */
  endReason?: (sessionId: string) => string | null
}

declare global {
  interface Window {
    /** The live emulators by session id, for end-to-end tests and benchmarks. */
    __tarnelTerminals?: Map<string, Terminal>
  }
}

const terminals = new Map<string, Terminal>()

function liveTerminals(): Map<string, Terminal> {
  return terminals
}

/** Puts the live emulators on window: only for tests and benchmarks that drive the page. */
export function exposeTerminals(): void {
  window.__tarnelTerminals = terminals
}

/** The dim line that tells the user the session is over and what Enter does. */
export function closedNotice(reason: string): string {
  // The reason comes from the far end's error text: no escape sequences through.
  const clean = reason.replace(/[\x00-\x1f\x7f-\x9f\s]+/g, ' ').replace(/[\s.]+$/, '').trim()
  const what = clean ? `Session closed: ${clean}.` : 'Session closed.'
  return `\r\n\x1b[2m[${what} Press Enter to reconnect]\x1b[22m\r\n`
}

function shortJson(value: unknown): string {
  try {
    return String(JSON.stringify(value)).slice(0, 200)
  } catch {
    return String(value).slice(0, 200)
  }
}

export function useTerminal(id: MaybeRefOrGetter<string>, options: UseTerminalOptions = {}) {
  let sessionId = toValue(id)

  const terminal = new Terminal({
    fontFamily: "'JetBrains Mono', 'Cascadia Code', 'Fira Code', Menlo, Monaco, monospace",
    fontSize: 14,
    lineHeight: 1.2,
    cursorStyle: 'block',
    cursorBlink: true,
    scrollback: 10000,
    convertEol: true,
    rightClickSelectsWord: false,
    allowProposedApi: true,
    theme: { ...DEFAULT_THEME },
  })
  // The program's keys (Ctrl+Tab, Ctrl+1..9, Ctrl+Shift+K, ...) pass the
  // emulator by and reach the window's shortcuts; everything else is the shell's.
  terminal.attachCustomKeyEventHandler((e) => e.type !== 'keydown' || shortcutCommand(e, 'terminal') === null)
  const fitAddon = new FitAddon()
  terminal.loadAddon(fitAddon)
  terminal.loadAddon(new SearchAddon())
  // Links go to the system browser; the page itself never navigates.
  terminal.loadAddon(
    new WebLinksAddon((event, uri) => {
      event.preventDefault()
      openURL(uri).catch((err) => console.error('Failed to open link:', err))
    }),
  )

  let decoder = new TextDecoder('utf-8', { fatal: false })
  let pending = '' // output for the next frame
  let pendingBytes = 0 // the session's bytes behind it, acknowledged once parsed
  let frame: number | null = null
  let subscriptions: Array<() => void> = []
  let observer: ResizeObserver | null = null
  let menuTarget: HTMLElement | null = null
  let pasteTarget: HTMLElement | null = null
  let mounted = false
  let destroyed = false
  let closed = false // the session's output ended: only Enter counts
  let reconnecting = false

  const listeners: IDisposable[] = []

  listeners.push(
    terminal.onData((data) => {
      if (closed) {
        if (data === '\r') void reconnect()
        return
      }
      ssh.write(sessionId, data).catch((err) => console.error('SSH write error:', err))
    }),
    terminal.onResize(({ cols, rows }) => sendSize(cols, rows)),
    terminal.onSelectionChange(() => {
      const text = terminal.getSelection()
      if (text) void writeClipboardText(text)
    }),
  )

  function sendSize(cols = terminal.cols, rows = terminal.rows): void {
    if (closed) return
    ssh.resize(sessionId, cols, rows).catch((err) => console.error('SSH resize error:', err))
  }

  function acknowledge(session: string, bytes: number): void {
    if (bytes <= 0) return
    // A failure means the session is gone; the next view resets the count anyway.
    ssh.ackOutput(session, bytes).catch(() => {})
  }

  // At most one write per display frame, and the first as soon as the
  // events that arrived together are in: output joined in a microtask (the
  // bridge hands over a whole batch in one go) is written at once when the
  // frame has had no write yet, so an echo is painted in the coming frame;
  // anything more waits for the next frame.
  let frameWritten = false
  let microtask = false

  function flush(): void {
    const text = pending
    const bytes = pendingBytes
    const session = sessionId
    pending = ''
    pendingBytes = 0
    if (text) terminal.write(text, () => acknowledge(session, bytes))
    else acknowledge(session, bytes) // only part of a character came: nothing to show yet
    frameWritten = true
    if (frame === null) frame = requestAnimationFrame(onFrame)
  }

  function onFrame(): void {
    frame = null
    frameWritten = false
    if (pending || pendingBytes) flush()
  }

  function append(text: string, bytes: number): void {
    pending += text
    pendingBytes += bytes
    if (!pending && !pendingBytes) return
    if (frameWritten) {
      if (frame === null) frame = requestAnimationFrame(onFrame)
    } else if (!microtask) {
      microtask = true
      queueMicrotask(() => {
        microtask = false
        if (destroyed) return
        if (!frameWritten && (pending || pendingBytes)) flush()
      })
    }
  }

  function flushNow(): void {
    if (pending || pendingBytes) flush()
  }

  function onOutput(event: unknown): void {
    const text = eventText(event)
    if (text === null) {
      console.warn('ssh:data unexpected shape:', shortJson(event))
      return
    }
    const bytes = tryDecodeBase64(text)
    // Shown as received; acknowledging more than was sent is harmless.
    if (bytes === null) append(text, text.length)
    else append(decoder.decode(bytes, { stream: true }), bytes.length)
  }

  function showEnd(reason: string): void {
    if (closed) return
    closed = true
    append(decoder.decode() + closedNotice(reason), 0)
  }

  function onClosed(event: unknown): void {
    const reason = eventText(event) ?? ''
    // The back end says it once per session: whoever builds the next view asks the owner.
    options.onEnded?.(sessionId, reason)
    showEnd(reason)
  }

  async function reconnect(): Promise<void> {
    if (reconnecting || !options.onReconnect) return
    reconnecting = true
    const from = sessionId
    try {
      await options.onReconnect(from)
    } catch (err) {
      console.error('Reconnect failed:', err)
      if (sessionId === from) append(closedNotice(`reconnect failed: ${err instanceof Error ? err.message : String(err)}`), 0)
    }
    // Still the old session: the attempt did not take, Enter may try again.
    if (sessionId === from) reconnecting = false
  }

  function subscribe(): void {
    const ended = options.endReason?.(sessionId) ?? null
    if (ended !== null) showEnd(ended)
    subscriptions = [ssh.onOutput(sessionId, onOutput), ssh.onClosed(sessionId, onClosed)]
    liveTerminals().set(sessionId, terminal)
    // Only now: what the back end held for the session comes to these handlers.
    attachView(sessionId).catch((err) => console.debug('Attaching the terminal failed:', err))
  }

  function unsubscribe(): void {
    for (const stop of subscriptions) stop()
    subscriptions = []
    detachView(sessionId).catch((err) => console.debug('Detaching the terminal failed:', err))
    const live = liveTerminals()
    if (live.get(sessionId) === terminal) live.delete(sessionId)
  }

  /** Moves the terminal to another session (a reconnect), keeping its scrollback. */
  function switchSession(next: string): void {
    if (next === sessionId || destroyed) return
    flushNow() // the old session's last output belongs above the new one
    if (mounted) unsubscribe()
    sessionId = next
    decoder = new TextDecoder('utf-8', { fatal: false })
    closed = false
    reconnecting = false
    if (mounted) {
      subscribe()
      sendSize()
    }
  }

  const stopWatch = watch(() => toValue(id), switchSession)

  // Whether several lines wait for a yes first; asked at each such paste, so
  // a change in the settings counts at once. Unreadable: ask.
  async function confirmsLines(): Promise<boolean> {
    try {
      return (await getSettingOr(CONFIRM_MULTILINE_PASTE.key, CONFIRM_MULTILINE_PASTE.fallback)) !== 'false'
    } catch {
      return true
    }
  }

  /**
   * Every paste, from the keyboard or the menu: without the control
   * characters a paste must not deliver, and, when the shell would run each
   * line as it comes, only after a yes to several lines.
   */
  async function paste(text: string): Promise<void> {
    const clean = sanitizePaste(text)
    if (!clean || closed || destroyed) return
    const lines = pastedLines(clean)
    if (lines > 0 && !terminal.modes.bracketedPasteMode && (await confirmsLines())) {
      const yes = await useDialogStore().confirm(pasteQuestion(lines), { confirmLabel: 'Paste' })
      if (destroyed) return
      // The dialog took the keyboard.
      terminal.focus()
      if (!yes || closed) return
    }
    // Through the emulator, so a shell that asked for bracketed paste gets it.
    terminal.paste(clean)
  }

  // Caught on the way down, before xterm's own handlers on its text area and
  // element: the text goes through paste() instead.
  function onPaste(event: ClipboardEvent): void {
    event.preventDefault()
    event.stopPropagation()
    const text = event.clipboardData?.getData('text/plain') ?? ''
    paste(text).catch((err) => console.error('Paste failed:', err))
  }

  function onContextMenu(event: MouseEvent): void {
    event.preventDefault()
    event.stopPropagation()
    readClipboardText()
      .then((text) => (text ? paste(text) : undefined))
      .catch((err) => console.error('Paste failed:', err))
  }

  function fit(): void {
    try {
      fitAddon.fit()
    } catch {
      // not laid out yet (hidden tab): the next size change fits it
    }
  }

  function mount(container: HTMLElement): void {
    if (mounted || destroyed) return
    mounted = true
    terminal.open(container)
    const before = [terminal.cols, terminal.rows]
    fit()
    // The session was opened at some other size; tell it even when the fit changed nothing.
    if (terminal.cols === before[0] && terminal.rows === before[1]) sendSize()
    menuTarget = terminal.element ?? container
    menuTarget.addEventListener('contextmenu', onContextMenu)
    pasteTarget = container
    pasteTarget.addEventListener('paste', onPaste, true)
    subscribe()
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(() => fit())
      observer.observe(container)
    }
  }

  function write(text: string): void {
    terminal.write(text)
  }

  function destroy(): void {
    if (destroyed) return
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
    if (pending) terminal.write(pending)
    pending = ''
    pendingBytes = 0
    destroyed = true
    stopWatch()
    menuTarget?.removeEventListener('contextmenu', onContextMenu)
    menuTarget = null
    pasteTarget?.removeEventListener('paste', onPaste, true)
    pasteTarget = null
    for (const listener of listeners) listener.dispose()
    if (mounted) unsubscribe()
    observer?.disconnect()
    observer = null
    terminal.dispose()
  }

  if (getCurrentInstance()) onBeforeUnmount(destroy)

  return { terminal, fitAddon, mount, destroy, write, fit }
}
