import { describe, expect, it } from 'vitest'
import { allowedHref, renderMarkdown } from './markdown'

function dom(markdown: string): HTMLElement {
  const div = document.createElement('div')
  div.innerHTML = renderMarkdown(markdown)
  return div
}

describe('renderMarkdown', () => {
  it('renders the usual Markdown', () => {
    const d = dom('# Disk\n\nThe **root** volume is `98%` full:\n\n- /var\n- /home\n\n| a | b |\n|---|---|\n| 1 | 2 |')
    expect(d.querySelector('h1')?.textContent).toBe('Disk')
    expect(d.querySelector('strong')?.textContent).toBe('root')
    expect(d.querySelector('p code')?.textContent).toBe('98%')
    expect([...d.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['/var', '/home'])
    expect(d.querySelector('td')?.textContent).toBe('1')
  })

  it('gives each code block a copy button and keeps its text exactly', () => {
    const d = dom('```bash\necho "<b>hi</b>" && rm -i x\n```')
    expect(d.querySelector('[data-copy-code]')?.textContent).toBe('Copy')
    expect(d.querySelector('pre code')?.textContent).toBe('echo "<b>hi</b>" && rm -i x')
    expect(d.querySelector('pre b')).toBeNull()
  })

  it.each([
    ['a script', '<script>alert(1)</script>hello', 'script'],
    ['an event handler', '<b onclick="alert(1)">x</b>', '[onclick]'],
    ['a remote image', '![x](https://evil.example/track.png)', 'img'],
    ['an image in HTML', '<img src="https://evil.example/a.png" onerror="alert(1)">', 'img'],
    ['an iframe', '<iframe src="https://evil.example"></iframe>', 'iframe'],
    ['a style sheet', '<style>body{display:none}</style>', 'style'],
    ['an object', '<object data="https://evil.example/x.swf"></object>', 'object'],
    ['an inline style', '<span style="position:fixed;inset:0">x</span>', '[style]'],
    ['a form', '<form action="https://evil.example"><input name="p"></form>', 'form, input'],
    ['an svg', '<svg><a href="javascript:alert(1)">x</a></svg>', 'svg'],
  ])('removes %s', (_, markdown, selector) => {
    expect(dom(markdown).querySelector(selector)).toBeNull()
  })

  it.each([
    ['[docs](https://example.com/docs)', 'https://example.com/docs'],
    ['[top](#top)', '#top'],
    ['[x](javascript:alert(1))', null],
    ['[x](http://example.com)', null],
    ['[x](file:///etc/passwd)', null],
    ['<a href="data:text/html,hi">x</a>', null],
    ['[x](tarnel://app/index.html)', null],
  ])('keeps the link of %s only when it is https or an anchor', (markdown, href) => {
    const a = dom(markdown).querySelector('a')
    expect(a?.getAttribute('href') ?? null).toBe(href)
  })
})

it.each([
  ['https://example.com', true],
  ['#anchor', true],
  ['https://exa mple.com', false],
  ['//example.com', false],
  ['HTTP://example.com', false],
])('allowedHref(%j) is %s', (href, ok) => {
  expect(allowedHref(href)).toBe(ok)
})
