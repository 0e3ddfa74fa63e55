import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { readTextFile, writeTextFile } from '../api/sftp'
import { asSentence, failureText } from '../lib/failure'
import { baseName } from '../lib/remoteFiles'
import { useDialogStore } from './dialog'
import { useTransferStore } from './transfers'

const CHANGED_ON_SERVER = 'CHANGED_ON_SERVER:'

/** The remote file in the editor and what it was on the server when read or last saved. */
export interface OpenTextFile {
  sessionId: string
  /** The path the SFTP calls take (an entry's rawPath). */
  path: string
  /** For display. */
  name: string
  /** The full path for display (the SFTP path may be in its raw form). */
  shownPath: string
  modTime: string
  size: number
}

/**
 * The one remote text file open in the editor panel. The panel shows it; this
 * store reads, saves and asks before anything would lose the user's changes.
 */
export const useEditorStore = defineStore('editor', () => {
  const file = ref<OpenTextFile | null>(null)
  /** The text as last read or saved. */
  const savedText = ref('')
  /** The text as edited now. */
  const text = ref('')
  /** Raised each time another file's text is loaded, so the view starts over. */
  const loadCount = ref(0)
  const busy = ref(false)
  const modified = computed(() => file.value !== null && text.value !== savedText.value)

  /** Save, throw away or keep editing; true when the way is clear. */
  async function settleChanges(before: string): Promise<boolean> {
    if (!modified.value || !file.value) return true
    const answer = await useDialogStore().choose({
      message: `${file.value.name} has unsaved changes. Save them before ${before}?`,
      choices: [
        { label: 'Save', value: 'save', primary: true },
        { label: 'Discard changes', value: 'discard', danger: true },
        { label: 'Cancel', value: 'cancel' },
      ],
    })
    if (answer?.choice === 'discard') return true
    if (answer?.choice === 'save') return save()
    return false
  }

  /**
   * Reads a file into the editor. A file the editor must not take (too large,
   * not UTF-8) is refused with the back end's sentence and a download offered.
   */
  async function open(sessionId: string, path: string, name = baseName(path), shownPath = path): Promise<boolean> {
    if (file.value?.sessionId === sessionId && file.value.path === path) return true
    if (!(await settleChanges(`opening ${name}`))) return false
    busy.value = true
    try {
      const read = await readTextFile(sessionId, path)
      file.value = { sessionId, path, name, shownPath, modTime: read.modTime, size: read.size }
      savedText.value = read.text
      text.value = read.text
      loadCount.value++
      return true
    } catch (err) {
      const sentence = asSentence(failureText(err))
      const download = await useDialogStore().confirm(sentence, { confirmLabel: 'Download' })
      if (download) await useTransferStore().download(sessionId, [{ name, path, isDir: false }])
      return false
    } finally {
      busy.value = false
    }
  }

  async function write(expectModTime: string | null, expectSize: number | null): Promise<void> {
    const f = file.value
    if (!f) return
    const sent = text.value
    const written = await writeTextFile(f.sessionId, f.path, sent, expectModTime, expectSize)
    // Only this file's record: another one may have been opened meanwhile.
    if (file.value === f) {
      file.value = { ...f, modTime: written.modTime, size: written.size }
      savedText.value = sent
    }
  }

  /**
   * Saves only over the copy that was read; when the server's file changed
   * since, the user decides whether to overwrite it.
   */
  async function save(): Promise<boolean> {
    const f = file.value
    if (!f || busy.value) return false
    busy.value = true
    try {
      await write(f.modTime, f.size)
      return true
    } catch (err) {
      const text = failureText(err)
      if (text.startsWith(CHANGED_ON_SERVER)) {
        const overwrite = await useDialogStore().confirm(
          asSentence(text.slice(CHANGED_ON_SERVER.length).trim() || `${f.name} was changed on the server since you opened it`),
          { confirmLabel: 'Overwrite', danger: true },
        )
        if (!overwrite) return false
        try {
          await write(null, null)
          return true
        } catch (again) {
          await useDialogStore().alert(`${f.name} could not be saved: ${failureText(again)}`)
          return false
        }
      }
      await useDialogStore().alert(`${f.name} could not be saved: ${failureText(err)}`)
      return false
    } finally {
      busy.value = false
    }
  }

  /** Closes the editor, asking first when there are unsaved changes. */
  async function close(): Promise<boolean> {
    if (!file.value) return true
    if (!(await settleChanges('closing it'))) return false
    file.value = null
    savedText.value = ''
    text.value = ''
    return true
  }

  return { file, text, savedText, modified, busy, loadCount, open, save, close }
})
