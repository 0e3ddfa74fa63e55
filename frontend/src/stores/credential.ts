import { defineStore } from 'pinia'
import { ref } from 'vue'
import * as api from '../api/app'
import type { Credential } from '../types'

/** The vault's credentials, as the connection dialog offers them. */
export const useCredentialStore = defineStore('credential', () => {
  const credentials = ref<Credential[]>([])

  async function load(): Promise<void> {
    try {
      credentials.value = await api.listCredentials()
    } catch (err) {
      console.error('Failed to load credentials:', err)
      credentials.value = []
    }
  }

  /** Stores a user name and password; rejects with the back end's failure. */
  async function createPassword(name: string, username: string, password: string, domain = ''): Promise<Credential> {
    const created = await api.createPassword(name, username, password, domain)
    await load()
    return created
  }

  /** Stores a private key (PEM or OpenSSH text) and its passphrase, '' for none. */
  async function createSSHKey(name: string, username: string, privateKey: string, passphrase: string): Promise<Credential> {
    const created = await api.createSSHKeyCredential(name, username, privateKey, passphrase)
    await load()
    return created
  }

  /** Changes a stored credential; a secret left out of `changes` stays as it is. */
  async function update(id: number, changes: api.CredentialChanges): Promise<Credential> {
    const updated = await api.updateCredential(id, changes)
    await load()
    return updated
  }

  async function remove(id: number): Promise<void> {
    await api.deleteCredential(id)
    await load()
  }

  function byId(id: number): Credential | undefined {
    return credentials.value.find((c) => c.id === id)
  }

  return { credentials, load, createPassword, createSSHKey, update, remove, byId }
})
