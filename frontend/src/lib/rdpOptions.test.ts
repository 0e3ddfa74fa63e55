import { describe, expect, it } from 'vitest'
import { canSaveConnection, emptyForm, updateInput } from './connectionForm'
import { fixedDesktopSize, optionsWithRdp, rdpSettings, rdpSettingsProblem, type RdpSettings } from './rdpOptions'

const fixed = (width: number | string, height: number | string): RdpSettings => ({ domain: '', size: 'fixed', width, height })
const SIZE_PROBLEM = 'The desktop width and height must be whole numbers from 200 to 8192.'

describe('the RDP part of the connection form', () => {
  it.each([
    ['fit to the tab', { domain: '', size: 'fit', width: 'x', height: -1 } as RdpSettings, null],
    ['the smallest size', fixed(200, 200), null],
    ['the largest size', fixed(8192, 8192), null],
    ['a size typed as text', fixed('1024', '768'), null],
    ['too narrow', fixed(199, 768), SIZE_PROBLEM],
    ['too tall', fixed(1024, 8193), SIZE_PROBLEM],
    ['a fraction', fixed(1024.5, 768), SIZE_PROBLEM],
    ['an empty side', fixed('', 768), SIZE_PROBLEM],
    ['not a number', fixed('wide', 768), SIZE_PROBLEM],
  ])('%s: %j', (_, settings, problem) => {
    expect(rdpSettingsProblem(settings)).toBe(problem)
    const form = { ...emptyForm(), name: 'desk', hostname: 'd', port: 3389, protocol: 'rdp' as const, rdp: settings }
    expect(canSaveConnection(form)).toBe(problem === null)
    // An SSH connection does not use them, so they do not stop it.
    expect(canSaveConnection({ ...form, protocol: 'ssh' })).toBe(true)
  })

  it.each([
    ['nothing', '{}', { domain: '', size: 'fit', width: 1920, height: 1080 }],
    ['text that is not JSON', 'not json', { domain: '', size: 'fit', width: 1920, height: 1080 }],
    ['a domain and a size', '{"domain":"CORP","desktopSize":{"width":1280,"height":720}}',
      { domain: 'CORP', size: 'fixed', width: 1280, height: 720 }],
    ['a domain of the wrong type', '{"domain":7}', { domain: '', size: 'fit', width: 1920, height: 1080 }],
    ['a size out of range', '{"desktopSize":{"width":90000,"height":720}}', { domain: '', size: 'fit', width: 1920, height: 1080 }],
  ])('reads %s from the options', (_, options, settings) => {
    expect(rdpSettings(options)).toEqual(settings)
  })

  it.each([
    ['sets both and keeps the other members', '{"security":"tls","username":"x"}', { domain: ' CORP ', size: 'fixed', width: 1024, height: '768' },
      { security: 'tls', username: 'x', domain: 'CORP', desktopSize: { width: 1024, height: 768 } }],
    ['removes a blank domain and the size for fit', '{"domain":"OLD","desktopSize":{"width":800,"height":600},"security":"rdp"}',
      { domain: '  ', size: 'fit', width: 800, height: 600 }, { security: 'rdp' }],
  ] as const)('writing %s', (_, options, settings, written) => {
    const text = optionsWithRdp(options, settings as RdpSettings)
    expect(JSON.parse(text)).toEqual(written)
    expect(fixedDesktopSize(text)).toEqual(settings.size === 'fixed' ? { width: 1024, height: 768 } : null)
  })

  it('saves an SSH connection turned RDP with its port, domain and size', () => {
    const form = {
      ...emptyForm(), name: 'desk', hostname: 'd', protocol: 'rdp' as const, port: 3389, username: 'admin',
      options: '{"security":"tls"}', rdp: { domain: 'CORP', size: 'fixed', width: 1600, height: 900 } as RdpSettings,
    }
    const input = updateInput(form, '')
    expect(input).toMatchObject({ protocol: 'rdp', port: 3389 })
    expect(JSON.parse(input.options ?? '')).toEqual({
      security: 'tls', username: 'admin', domain: 'CORP', desktopSize: { width: 1600, height: 900 },
    })
  })
})
