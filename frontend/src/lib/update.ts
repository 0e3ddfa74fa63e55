import { applyUpdate, downloadUpdate, restartAfterUpdate } from '../api/updater'
import { quit } from '../bridge'
import { useDialogStore } from '../stores/dialog'
import type { UpdateInfo } from '../types'

/**
 * Downloads the update, hands it to the system's package tool and, once it is
 * installed, offers a restart. A copy that was not installed from the package
 * cannot replace itself: it is told how to update instead. Failures are
 * thrown to the caller.
 */
export async function installUpdate(info: UpdateInfo): Promise<void> {
  const dialogs = useDialogStore()
  if (info.installable === false) {
    await dialogs.alert(info.advice || 'This copy of Tarnel cannot update itself. Install the new package instead.')
    return
  }
  const path = await downloadUpdate(info)
  const outcome = await applyUpdate(path)
  if (!outcome) return
  if (!outcome.installed) {
    if (outcome.message) await dialogs.alert(outcome.message)
    return
  }
  const restart = await dialogs.confirm(`Tarnel ${info.latestVersion} is installed. Restart now to use it?`, {
    confirmLabel: 'Restart',
  })
  if (!restart) return
  await restartAfterUpdate()
  await quit()
}
