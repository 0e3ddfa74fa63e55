import { describe, expect, it } from 'vitest'
import { pasteQuestion, pastedLines, sanitizePaste } from './paste'

describe('sanitizePaste', () => {
  it.each([
    ['plain text', 'ls -la ~/src', 'ls -la ~/src'],
    ['tab, CR and LF', 'a\tb\r\nc\nd\re', 'a\tb\r\nc\nd\re'],
    ['an ESC sequence that would end bracketed paste', 'x\x1b[201~rm -rf ~', 'x[201~rm -rf ~'],
    ['a colour sequence', '\x1b[31mred\x1b[0m', '[31mred[0m'],
    ['NUL, BEL, backspace, ^C, ^D and ^Z', 'a\x00b\x07c\x08d\x03e\x04f\x1ag', 'abcdefg'],
    ['vertical tab and form feed', 'a\x0bb\x0cc', 'abc'],
    ['DEL, which erases what the line showed', 'safe\x7f\x7f\x7f\x7frm', 'saferm'],
    ['C1 controls such as CSI', 'a\x9b31mb\x85c\x80d\x9fe', 'a31mbcde'],
    ['text past the control ranges', 'é€ \u00a0ü 日本 🙂', 'é€ \u00a0ü 日本 🙂'],
    ['nothing but controls', '\x1b\x1b\x00', ''],
  ])('%s', (_name, text, clean) => {
    expect(sanitizePaste(text)).toBe(clean)
  })
})

describe('pastedLines', () => {
  it.each([
    ['', 0],
    ['one line', 0],
    ['a\nb', 2],
    ['a\r\nb\r\nc', 3],
    ['a\rb', 2],
    ['run me\n', 1],
    ['a\nb\n', 2],
    ['\n\n', 2],
  ])('%j holds %d', (text, lines) => {
    expect(pastedLines(text)).toBe(lines)
  })
})

it('asks in a sentence that counts the lines', () => {
  expect(pasteQuestion(12)).toBe(
    'Paste 12 lines into the terminal? The shell may run each line as a command as soon as it arrives.',
  )
  expect(pasteQuestion(1)).toMatch(/^Paste 1 line into the terminal\?/)
})
