import { describe, expect, it } from 'vitest'
import { decodeImportFile, previewImport } from './importFile'

describe('previewImport', () => {
  it('counts sessions, folders, host keys and a theme section by section', () => {
    const text = [
      '[Bookmarks]',
      'SubRep=',
      'ImgNum=42',
      '[Bookmarks_1]',
      'SubRep=Production\\Web',
      'web01=#109#0%10.0.0.5%22%admin%%-1',
      '*db=#109#0%10.0.0.6%%%',
      'desk=#91#4%10.0.0.7%3389%%',
      '[SSH_Hostkeys]',
      'ssh-ed25519@22:10.0.0.5=0x1,0x2',
      'notakey',
      '[Colors]',
      'ForegroundColour=236,236,236',
      'stray=#109#0%x%%',
    ].join('\r\n')
    expect(previewImport(text)).toEqual({ connections: 3, groups: 1, hostKeys: 1, theme: true })
  })

  it('counts nothing outside the sections it knows', () => {
    expect(previewImport('web=#109#0%h%22\n[Misc]\nSubRep=x\n')).toEqual({ connections: 0, groups: 0, hostKeys: 0, theme: false })
  })
})

describe('decodeImportFile', () => {
  const bytes = (...b: number[]) => new Uint8Array(b)

  it.each([
    ['UTF-8 with a byte-order mark', bytes(0xef, 0xbb, 0xbf, 0x53, 0xc3, 0xa9), 'windows-1252', 'Sé', true],
    ['Windows-1252', bytes(0x53, 0xe9, 0x76, 0x72, 0x65, 0x73), 'windows-1252', 'Sévres', false],
    ['Windows-1251 (Cyrillic)', bytes(0xcf, 0xf0, 0xee, 0xe4), 'windows-1251', 'Прод', false],
    ['GBK (Chinese)', bytes(0xb7, 0xfe, 0xce, 0xf1, 0xc6, 0xf7), 'gbk', '服务器', false],
  ])('reads %s', (_, input, codePage, text, utf8) => {
    expect(decodeImportFile(input, codePage)).toEqual({ text, utf8 })
  })
})
