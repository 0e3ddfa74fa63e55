/** One line of a context menu: an entry with an action, or a separator. */
export type MenuEntry =
  | {
      label: string
      /** A 14 px line icon as SVG markup. */
      icon?: string
      shortcut?: string
      danger?: boolean
      action: () => void
    }
  | { separator: true }
