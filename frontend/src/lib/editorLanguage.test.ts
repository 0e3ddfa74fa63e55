import { expect, it } from 'vitest'
import { languageFor } from './editorLanguage'

it.each([
  ['app.js', 'javascript'],
  ['view.jsx', 'jsx'],
  ['/srv/api/index.ts', 'typescript'],
  ['Button.tsx', 'tsx'],
  ['package.json', 'json'],
  ['setup.py', 'python'],
  ['README.md', 'markdown'],
  ['report.MD', 'markdown'],
  ['notes.markdown', 'markdown'],
  ['Makefile', null],
  ['.bashrc', null],
  ['/etc/nginx/nginx.conf', null],
  ['archive.tar.gz', null],
  ['dir.ts/file', null],
])('%s is edited as %s', (name, language) => {
  expect(languageFor(name)).toBe(language)
})
