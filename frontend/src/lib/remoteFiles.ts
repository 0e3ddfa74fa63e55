// Remote paths are POSIX paths on the server, whatever the local system is.

/** The folder above: "/home/user" → "/home", "/home" → "/", "/" stays "/". */
export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  if (!trimmed) return '/'
  const cut = trimmed.lastIndexOf('/')
  if (cut <= 0) return '/'
  return trimmed.slice(0, cut)
}

/** A name inside a folder: one "/" between them, however the folder ends. */
export function joinPath(dir: string, name: string): string {
  const base = dir.replace(/\/+$/, '')
  return `${base}/${name}`
}

/** The last part of a path ("/" for the root); a trailing "/" does not count. */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  if (!trimmed) return path.startsWith('/') ? '/' : ''
  return trimmed.slice(trimmed.lastIndexOf('/') + 1)
}

/** A typed path as the browser shows it: no trailing "/" (except the root), no doubled "/". */
export function normalizePath(path: string): string {
  const squeezed = path.trim().replace(/\/{2,}/g, '/')
  if (squeezed === '' || squeezed === '/') return '/'
  return squeezed.replace(/\/$/, '')
}

const UNITS = ['KB', 'MB', 'GB', 'TB']

/** "0 B", "1023 B", "1.5 KB", "1.0 MB", ... in steps of 1024. */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`
  let value = bytes / 1024
  let unit = 0
  // 1023.96 KB would round to "1024.0 KB": show it as the next unit.
  while (value >= 1023.95 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`
}

/** A listing's modification time in the viewer's own zone: "2024-03-05 15:07". */
export function modTimeText(modTime: string): string {
  const when = new Date(modTime)
  if (!modTime || Number.isNaN(when.getTime())) return ''
  const two = (n: number) => String(n).padStart(2, '0')
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`
}

/**
 * The local paths of a drop from a file manager: "text/uri-list" holds one
 * file:// URI a line, with "#" comment lines; anything but a local file is left out.
 */
export function pathsFromUriList(list: string): string[] {
  const paths: string[] = []
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim()
    if (!line || line.startsWith('#')) continue
    let url: URL
    try {
      url = new URL(line)
    } catch {
      continue
    }
    if (url.protocol !== 'file:' || (url.hostname && url.hostname !== 'localhost')) continue
    try {
      paths.push(decodeURIComponent(url.pathname))
    } catch {
      // a name that is not UTF-8 once decoded cannot be named back; leave it out
    }
  }
  return paths
}
