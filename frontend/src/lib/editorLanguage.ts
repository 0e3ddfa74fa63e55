// Which syntax the editor loads for a file, by its name alone.

export type EditorLanguage = 'javascript' | 'jsx' | 'typescript' | 'tsx' | 'json' | 'python' | 'markdown'

const BY_EXTENSION: Record<string, EditorLanguage> = {
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'jsx',
  ts: 'typescript',
  mts: 'typescript',
  cts: 'typescript',
  tsx: 'tsx',
  json: 'json',
  py: 'python',
  md: 'markdown',
  markdown: 'markdown',
}

/** The language of a file name ("report.MD" → markdown); null for none ("Makefile"). */
export function languageFor(name: string): EditorLanguage | null {
  const base = name.slice(name.lastIndexOf('/') + 1)
  const dot = base.lastIndexOf('.')
  // ".bashrc" is a name, not an extension.
  if (dot <= 0) return null
  return BY_EXTENSION[base.slice(dot + 1).toLowerCase()] ?? null
}
