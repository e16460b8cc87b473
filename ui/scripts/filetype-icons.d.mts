/** Every icon's file name and SVG text, in extension order. */
export function buildIcons(): Map<string, string>
/** The folder the icons are written to. */
export const ICON_DIR: string
