// The copilot's answers as HTML. The model's text may quote anything a remote
// host printed, so the HTML is cleaned: no scripts, no handlers, nothing that
// loads from elsewhere, and links only to https addresses or within the page.
import DOMPurify from 'dompurify'
import { Marked, type Tokens } from 'marked'

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    // Each code block carries its own copy button; the panel listens for clicks on it.
    code({ text, lang }: Tokens.Code): string {
      const language = (lang ?? '').match(/^[\w+-]+/)?.[0] ?? ''
      const label = language ? `<span class="md-code-lang">${escapeHtml(language)}</span>` : ''
      return `<div class="md-code">${label}<button type="button" class="md-copy" data-copy-code>Copy</button>`
        + `<pre><code>${escapeHtml(text)}</code></pre></div>`
    },
  },
})

// Whole elements that go with everything in them.
const FORBID_TAGS = [
  'img', 'iframe', 'frame', 'frameset', 'style', 'object', 'embed', 'form', 'input', 'textarea', 'select', 'video',
  'audio', 'source', 'track', 'picture', 'link', 'meta', 'base', 'svg', 'math', 'script', 'template', 'noscript',
]

// What Markdown makes; any other element is replaced by its content.
const ALLOWED_TAGS = new Set([
  'a', 'b', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i',
  'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul', 'sub', 'sup',
  'kbd',
])
const ALLOWED_CLASSES = new Set(['md-code', 'md-code-lang', 'md-copy'])

/** A link that may stay: a plain https address or an anchor. */
export function allowedHref(href: string): boolean {
  const h = href.trim()
  return /^https:\/\/[^\s]+$/.test(h) || /^#[\w-]*$/.test(h)
}

function keepAttribute(el: Element, name: string, value: string): boolean {
  switch (name) {
    case 'href':
      return el.tagName === 'A' && allowedHref(value)
    case 'class':
      return value.split(/\s+/).every((c) => ALLOWED_CLASSES.has(c))
    case 'data-copy-code':
      return el.tagName === 'BUTTON'
    case 'type':
      return el.tagName === 'BUTTON' && value === 'button'
    case 'align':
      return el.tagName === 'TD' || el.tagName === 'TH'
    case 'start':
      return el.tagName === 'OL' && /^\d+$/.test(value)
    default:
      return false
  }
}

/**
 * A second, strict pass over DOMPurify's result: only the elements and
 * attributes Markdown makes stay.
 */
function scrub(html: string): string {
  const box = document.createElement('template')
  box.innerHTML = html
  const walk = (parent: ParentNode): void => {
    for (const node of [...parent.childNodes]) {
      if (node.nodeType === Node.COMMENT_NODE) {
        node.remove()
        continue
      }
      if (node.nodeType !== Node.ELEMENT_NODE) continue
      const el = node as Element
      const tag = el.tagName.toLowerCase()
      if (FORBID_TAGS.includes(tag)) {
        el.remove()
        continue
      }
      walk(el)
      if (!ALLOWED_TAGS.has(tag)) {
        el.replaceWith(...el.childNodes)
        continue
      }
      for (const attr of [...el.attributes]) if (!keepAttribute(el, attr.name, attr.value)) el.removeAttribute(attr.name)
    }
  }
  walk(box.content)
  return box.innerHTML
}

/** Markdown as cleaned HTML, safe to put into the page. */
let purifyWorks: boolean | null = null

// Under a DOM that DOMPurify does not fully understand (happy-dom in the
// tests) it drops plain elements too; the strict pass then does the work alone.
function purifyRunsHere(): boolean {
  purifyWorks ??= DOMPurify.isSupported && DOMPurify.sanitize('<p><b>x</b></p>') === '<p><b>x</b></p>'
  return purifyWorks
}

export function renderMarkdown(text: string): string {
  const html = marked.parse(text, { async: false })
  if (!purifyRunsHere()) return scrub(html)
  const clean = DOMPurify.sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR: ['style', 'id', 'target', 'src', 'srcset', 'action', 'formaction'],
    ALLOW_DATA_ATTR: true,
    ALLOWED_URI_REGEXP: /^(?:https:|#)/,
  })
  return scrub(clean)
}
