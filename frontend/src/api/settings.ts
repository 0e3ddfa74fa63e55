// internal/settings.SettingsService: named text settings.
import { call } from '../bridge'

const SETTINGS = 'internal/settings.SettingsService'

/** A stored setting; rejects when it was never set. */
export function getSetting(key: string): Promise<string> {
  return call<string>(`${SETTINGS}.Get`, key)
}

/** A stored setting, or the fallback when it was never set. */
export function getSettingOr(key: string, fallback: string): Promise<string> {
  return call<string>(`${SETTINGS}.GetDefault`, key, fallback)
}

export async function setSetting(key: string, value: string): Promise<void> {
  await call(`${SETTINGS}.Set`, key, value)
}

export async function deleteSetting(key: string): Promise<void> {
  await call(`${SETTINGS}.Delete`, key)
}
