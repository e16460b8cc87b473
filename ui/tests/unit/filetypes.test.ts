import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { buildIcons, ICON_DIR } from '../../scripts/filetype-icons.mjs'
import { fileExtension, fileTypeColor, fileTypeIcon } from '../../src/filetypes'

const CATEGORY_EXTENSIONS = [
  'dwg', 'dxf', 'dwf', 'xlsx', 'xls', 'xlsm', 'csv', 'ods', 'docx', 'doc', 'odt', 'rtf', 'pptx', 'ppt', 'odp',
  'pdf', 'png', 'jpg', 'jpeg', 'gif', 'svg', 'webp', 'bmp', 'txt', 'md',
]

describe('fileExtension', () => {
  it.each([
    ['Report.final.DOCX', 'docx'],
    ['notes.txt', 'txt'],
    ['.env', 'env'],
    ['README', ''],
    ['trailing.', ''],
    ['', ''],
    ['archive.tar.gz', 'gz'],
  ])('%j gives %j', (name, ext) => {
    expect(fileExtension(name)).toBe(ext)
  })
})

describe('fileTypeIcon', () => {
  it('has one icon for each drawn extension, in any case', () => {
    const drawn = [...buildIcons().keys()].map((f) => f.replace(/\.svg$/, ''))
    expect(drawn).toHaveLength(63)
    for (const ext of drawn) {
      expect(fileTypeIcon(ext), ext).toMatch(/^(data:image\/svg\+xml|\/)/)
      expect(fileTypeIcon(ext.toUpperCase())).toBe(fileTypeIcon(ext))
    }
    expect(new Set(drawn.map(fileTypeIcon)).size).toBe(63)
  })

  it.each(['tif', 'docx ', '.docx', 'env', 'dwf', 'svg', 'webp', 'bmp', 'md', ''])('has none for %j', (ext) => {
    expect(fileTypeIcon(ext)).toBeNull()
  })

  it('gives the drawing of the extension', () => {
    const url = fileTypeIcon('DOCX')!
    const [head, body] = url.split(',', 2)
    const svg = head.endsWith(';base64') ? Buffer.from(body, 'base64').toString('utf8') : decodeURIComponent(body)
    expect(svg).toContain('>DOCX</text>')
    expect(svg).toContain('#3181CB')
  })
})

describe('fileTypeColor', () => {
  it.each([
    ['dwf', '#7c5cd6'],
    ['dxf', '#7c5cd6'],
    ['ods', '#217346'],
    ['rtf', '#2b579a'],
    ['odp', '#c43e1c'],
    ['pdf', '#d93025'],
    ['webp', '#0d9488'],
    ['md', '#6c757d'],
    ['zip', '#0066cc'],
    ['env', '#0066cc'],
    // Callers pass fileExtension's lower case; other cases are no category.
    ['DWF', '#0066cc'],
  ])('%s gives %s', (ext, colour) => {
    expect(fileTypeColor(ext)).toBe(colour)
  })

  it('shows a badge colour only for categorised extensions without a drawing', () => {
    const withoutIcon = CATEGORY_EXTENSIONS.filter((e) => fileTypeIcon(e) === null)
    expect(withoutIcon.sort()).toEqual(['bmp', 'dwf', 'md', 'svg', 'webp'])
  })
})

describe('icon drawings', () => {
  it('are exactly what the drawing script makes', () => {
    const expected = buildIcons()
    const onDisk = readdirSync(ICON_DIR).sort()
    expect(onDisk).toEqual([...expected.keys()])
    for (const [name, svg] of expected) {
      expect(readFileSync(join(ICON_DIR, name), 'utf8'), `${name}: run "node scripts/filetype-icons.mjs"`).toBe(svg)
    }
  })

  it('are 27 x 32 pages with their letters and their family colours', () => {
    const icons = buildIcons()
    const families: Array<[string[], string, string]> = [
      [['doc', 'docx', 'dotm'], '#3181CB', '#135089'],
      [['xls', 'xlsx', 'xlt'], '#329E65', '#19623B'],
      [['ppt', 'pptx', 'potm'], '#D2574F', '#842620'],
      [['pdf'], '#DF171B', '#AA0104'],
      [['zip', 'json', 'mp4'], '#F6F6F6', '#A1A1A1'],
      [['psd'], '#090B49', '#4786FF'],
      [['indd'], '#470038', '#E301CD'],
    ]
    for (const [exts, page, corner] of families) {
      for (const ext of exts) {
        const svg = icons.get(`${ext}.svg`)!
        expect(svg, ext).toContain('viewBox="0 0 27 32"')
        expect(svg, ext).toContain(`fill="${page}"`)
        expect(svg, ext).toContain(`fill="${corner}"`)
        expect(svg, ext).toContain(`>${ext.toUpperCase()}</text>`)
      }
    }
    expect(icons.get('pdf.svg')).toMatch(/<image [^>]*href="data:image\/png;base64,/)
  })
})
