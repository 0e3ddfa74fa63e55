// Reading a MobaXterm export as the page receives it: the file's bytes, in
// UTF-8 when they are valid UTF-8, else in the Windows code page the user
// picks (such exports are often written in the system's code page), and a
// first count of what it holds for the preview.

import type { ImportReport } from '../types'

export interface CodePage {
  value: string
  label: string
}

/** The code pages Windows writes such files in; the first is preselected. */
export const CODE_PAGES: readonly CodePage[] = [
  { value: 'windows-1252', label: 'Western European (Windows-1252)' },
  { value: 'windows-1250', label: 'Central European (Windows-1250)' },
  { value: 'windows-1251', label: 'Cyrillic (Windows-1251)' },
  { value: 'windows-1253', label: 'Greek (Windows-1253)' },
  { value: 'windows-1254', label: 'Turkish (Windows-1254)' },
  { value: 'windows-1255', label: 'Hebrew (Windows-1255)' },
  { value: 'windows-1256', label: 'Arabic (Windows-1256)' },
  { value: 'windows-1257', label: 'Baltic (Windows-1257)' },
  { value: 'windows-1258', label: 'Vietnamese (Windows-1258)' },
  { value: 'windows-874', label: 'Thai (Windows-874)' },
  { value: 'gbk', label: 'Chinese Simplified (GBK)' },
  { value: 'big5', label: 'Chinese Traditional (Big5)' },
  { value: 'shift_jis', label: 'Japanese (Shift JIS)' },
  { value: 'euc-kr', label: 'Korean (EUC-KR)' },
]

/** The file name endings the dialog's chooser offers. */
export const IMPORT_EXTENSIONS = ['.mobaconf', '.mxtsessions', '.ini'] as const

export interface DecodedFile {
  text: string
  /** False when the bytes were not UTF-8 and the code page was used. */
  utf8: boolean
}

/** The file's text; a UTF-8 byte-order mark is dropped. */
export function decodeImportFile(bytes: Uint8Array, codePage: string): DecodedFile {
  try {
    return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes), utf8: true }
  } catch {
    return { text: new TextDecoder(codePage).decode(bytes), utf8: false }
  }
}

export interface ImportPreview {
  connections: number
  groups: number
  hostKeys: number
  theme: boolean
}

/** What the file seems to hold, counted line by line; the back end's report is what counts in the end. */
export function previewImport(text: string): ImportPreview {
  const counts: ImportPreview = { connections: 0, groups: 0, hostKeys: 0, theme: false }
  let section: 'bookmarks' | 'hostkeys' | null = null
  for (const raw of text.split('\n')) {
    const line = raw.trim()
    if (line.startsWith('[Bookmarks')) section = 'bookmarks'
    else if (line === '[SSH_Hostkeys]') section = 'hostkeys'
    else if (line === '[Colors]') {
      counts.theme = true
      section = null
    } else if (line.startsWith('[')) section = null
    else if (section === 'bookmarks') {
      if (line.startsWith('SubRep=')) {
        if (line !== 'SubRep=') counts.groups++
      } else if (line.includes('#109#') || line.includes('#91#')) counts.connections++
    } else if (section === 'hostkeys' && line.includes('@') && line.includes('=')) counts.hostKeys++
  }
  return counts
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`

/** The last step's sentence: what the back end stored. */
export function importSummary(r: ImportReport): string {
  const groups = count(r.groupsCreated, 'new group', 'new groups') + (r.groupsReused ? ` (${r.groupsReused} existing reused)` : '')
  const theme = r.themeStored ? ', and the terminal theme "MobaXTerm Import"' : ''
  return `Stored ${count(r.connectionsCreated, 'connection', 'connections')}, ${groups} and ${count(r.hostKeysStored, 'host key', 'host keys')}${theme}.`
}
