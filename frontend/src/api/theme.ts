// internal/theme.ThemeService: stored terminal colour themes.
import { call } from '../bridge'
import type { StoredTheme } from '../types'

const THEMES = 'internal/theme.ThemeService'

/** Adds the built-in themes that are not stored yet. */
export async function seedBuiltins(): Promise<void> {
  await call(`${THEMES}.SeedBuiltins`)
}

export async function listThemes(): Promise<StoredTheme[]> {
  return (await call<StoredTheme[] | null>(`${THEMES}.List`)) ?? []
}

export function getThemeByName(name: string): Promise<StoredTheme> {
  return call<StoredTheme>(`${THEMES}.GetByName`, name)
}
