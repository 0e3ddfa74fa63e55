// The settings the page reads and edits, each with the value it has while
// it was never set. Values are text, as the settings store keeps them.

export interface Preference {
  key: string
  fallback: string
}

/** "ask" or "accept-new": what a connect does with a host key it has not seen. */
export const HOST_KEY_POLICY: Preference = { key: 'ssh_host_key_policy', fallback: 'ask' }
/** "true" or "false": new SSH sessions get the prompt hook that reports the shell's folder. */
export const SHELL_INTEGRATION: Preference = { key: 'shell_integration', fallback: 'true' }
/** "true" or "false": a paste of several lines into a shell that runs each at once asks first. */
export const CONFIRM_MULTILINE_PASTE: Preference = { key: 'confirm_multiline_paste', fallback: 'true' }
