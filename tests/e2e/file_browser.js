// The sidebar's file browser as the end-to-end tests drive it: what it
// lists, which folder it shows, going to a folder and waiting for an entry.

import { By, eventually, Key, testIdFinders, until } from './harness.js'

export function fileBrowser(currentDriver) {
  const { find } = testIdFinders(currentDriver)
  const names = () =>
    currentDriver().executeScript('return [...document.querySelectorAll(\'[data-testid="sftp-entry"]\')].map((e) => e.dataset.name)')
  const shownPath = async () => (await find('sftp-path')).getAttribute('value')
  // The entry once it is listed.
  const entry = (name) =>
    currentDriver().wait(until.elementLocated(By.css(`[data-testid="sftp-entry"][data-name="${name}"]`)), 15000)

  async function goTo(folder) {
    const input = await find('sftp-path')
    await input.clear()
    await input.sendKeys(folder, Key.ENTER)
    await eventually(async () => (await shownPath()) === folder, `the browser to show ${folder}`)
  }

  async function refreshUntil(name) {
    await eventually(async () => {
      if ((await names()).includes(name)) return true
      await (await find('sftp-refresh')).click()
      return false
    }, `${name} in the listing`)
  }

  return { names, shownPath, entry, goTo, refreshUntil }
}
