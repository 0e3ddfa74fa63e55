// One stored setting as a value a control can show and change: read when
// the control is built, written at each change. A write that fails puts
// the old value back and says why in the program's own dialog.

import { ref } from 'vue'
import { getSettingOr, setSetting } from '../api/settings'
import { failureText } from '../lib/failure'
import type { Preference } from '../lib/preferences'
import { useDialogStore } from '../stores/dialog'

export function useStoredSetting({ key, fallback }: Preference) {
  const value = ref(fallback)
  // A change made before the stored value arrived wins over it.
  let changed = false

  getSettingOr(key, fallback)
    .then((stored) => {
      if (!changed) value.value = typeof stored === 'string' && stored ? stored : fallback
    })
    .catch((err) => console.error(`Failed to load the setting ${key}:`, err))

  async function set(next: string): Promise<void> {
    if (next === value.value) return
    const before = value.value
    changed = true
    value.value = next
    try {
      await setSetting(key, next)
    } catch (err) {
      if (value.value === next) value.value = before
      await useDialogStore().alert(`The setting could not be saved: ${failureText(err)}`)
    }
  }

  return { value, set }
}
