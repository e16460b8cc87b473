// The look of a file on a session card: its extension, the icon drawn for
// it (scripts/filetype-icons.mjs), or the colour of the badge shown when it
// has none.

// Small icons come back inlined as data URLs, larger ones as asset URLs;
// either goes straight into an <img src>.
const iconFiles = import.meta.glob<string>('./assets/filetypes/*.{svg,png}', {
  eager: true,
  import: 'default',
})

const ICONS: ReadonlyMap<string, string> = new Map(
  Object.entries(iconFiles).map(([path, url]) => {
    const name = path.slice(path.lastIndexOf('/') + 1).replace(/\.(svg|png)$/i, '')
    return [name.toLowerCase(), url]
  }),
)

const CATEGORY_COLOURS: Record<string, string> = {
  cad: '#7c5cd6',
  excel: '#217346',
  word: '#2b579a',
  powerpoint: '#c43e1c',
  pdf: '#d93025',
  image: '#0d9488',
  text: '#6c757d',
}

const CATEGORIES: Record<string, string[]> = {
  cad: ['dwg', 'dxf', 'dwf'],
  excel: ['xlsx', 'xls', 'xlsm', 'csv', 'ods'],
  word: ['docx', 'doc', 'odt', 'rtf'],
  powerpoint: ['pptx', 'ppt', 'odp'],
  pdf: ['pdf'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'bmp'],
  text: ['txt', 'md'],
}

const CATEGORY_OF: ReadonlyMap<string, string> = new Map(
  Object.entries(CATEGORIES).flatMap(([category, exts]) => exts.map((e): [string, string] => [e, category])),
)

export const DEFAULT_BADGE_COLOUR = '#0066cc'

/** The text after the last ".", lower-cased; empty without a "." or when the name ends with one. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
}

/** The icon's URL for an extension (any case), or null when none is drawn for it. */
export function fileTypeIcon(extension: string): string | null {
  return ICONS.get(extension.toLowerCase()) ?? null
}

/** The badge colour of an extension as `fileExtension` gives it (the lookup is case-sensitive). */
export function fileTypeColor(extension: string): string {
  const category = CATEGORY_OF.get(extension)
  return category ? CATEGORY_COLOURS[category] : DEFAULT_BADGE_COLOUR
}
