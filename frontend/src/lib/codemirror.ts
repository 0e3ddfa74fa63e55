// Every CodeMirror import of the program lives here, so the editor's
// packages are named in one place. Languages load on first use.
import { closeBrackets, closeBracketsKeymap } from '@codemirror/autocomplete'
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands'
import { bracketMatching, type LanguageSupport } from '@codemirror/language'
import { Compartment, EditorState } from '@codemirror/state'
import { oneDark } from '@codemirror/theme-one-dark'
import {
  EditorView, highlightActiveLine, highlightActiveLineGutter, highlightSpecialChars, keymap, lineNumbers, type ViewUpdate,
} from '@codemirror/view'
import type { EditorLanguage } from './editorLanguage'

async function loadLanguage(language: EditorLanguage): Promise<LanguageSupport> {
  switch (language) {
    case 'javascript':
    case 'jsx':
    case 'typescript':
    case 'tsx': {
      const { javascript } = await import('@codemirror/lang-javascript')
      return javascript({ jsx: language.endsWith('x'), typescript: language.startsWith('t') })
    }
    case 'json':
      return (await import('@codemirror/lang-json')).json()
    case 'python':
      return (await import('@codemirror/lang-python')).python()
    case 'markdown':
      return (await import('@codemirror/lang-markdown')).markdown()
  }
}

export interface TextEditor {
  text(): string
  /** Starts over with new text: no undo back into the old file. */
  load(text: string, language: EditorLanguage | null): Promise<void>
  focus(): void
  destroy(): void
}

export function createTextEditor(
  parent: HTMLElement,
  handlers: { onChange: (text: string) => void; onSave: () => void },
): TextEditor {
  const language = new Compartment()
  const extensions = () => [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    bracketMatching(),
    closeBrackets(),
    highlightActiveLine(),
    oneDark,
    language.of([]),
    keymap.of([
      { key: 'Mod-s', preventDefault: true, run: () => (handlers.onSave(), true) },
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...historyKeymap,
    ]),
    EditorView.updateListener.of((update: ViewUpdate) => {
      if (update.docChanged) handlers.onChange(update.state.doc.toString())
    }),
    EditorView.theme({ '&': { height: '100%' }, '.cm-scroller': { overflow: 'auto' } }),
  ]
  const view = new EditorView({ parent, state: EditorState.create({ doc: '', extensions: extensions() }) })
  // A language that arrives after another file was loaded is not applied.
  let generation = 0

  return {
    text: () => view.state.doc.toString(),
    async load(text, lang) {
      const mine = ++generation
      view.setState(EditorState.create({ doc: text, extensions: extensions() }))
      if (!lang) return
      try {
        const support = await loadLanguage(lang)
        if (mine === generation) view.dispatch({ effects: language.reconfigure(support) })
      } catch (err) {
        console.error(`The ${lang} syntax could not be loaded:`, err)
      }
    },
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  }
}
