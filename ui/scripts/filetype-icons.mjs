// Draws the file-type icons of the session cards: one 27 x 32 SVG per
// extension, a page with a folded corner, a soft shadow, a symbol of the
// type and the extension's letters near the foot.
//
//   node scripts/filetype-icons.mjs    writes them into src/assets/filetypes/
//
// The output is deterministic, so the unit tests can check that the files in
// the tree are exactly what this script draws.
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { deflateSync } from 'node:zlib'

const NEUTRAL = { page: '#F6F6F6', corner: '#A1A1A1', letters: '#A1A1A1' }
const WORD = { page: '#3181CB', corner: '#135089', letters: '#FFFFFF' }
const SHEET = { page: '#329E65', corner: '#19623B', letters: '#FFFFFF' }
const SLIDES = { page: '#D2574F', corner: '#842620', letters: '#FFFFFF' }
const PDF = { page: '#DF171B', corner: '#AA0104', letters: '#FFFFFF' }
const dark = (page, letters) => ({ page, corner: letters, letters })

// Extension -> colours and symbol. Dark pages carry no symbol.
const ICONS = {
  // Neutral pages: the symbol tells the kind of content.
  aac: [NEUTRAL, 'audio'],
  avi: [NEUTRAL, 'video'],
  css: [NEUTRAL, 'style'],
  csv: [NEUTRAL, 'table'],
  db: [NEUTRAL, 'database'],
  dwg: [NEUTRAL, 'drafting'],
  dxf: [NEUTRAL, 'drafting'],
  eps: [NEUTRAL, 'vector'],
  exe: [NEUTRAL, 'program'],
  gif: [NEUTRAL, 'image'],
  htm: [NEUTRAL, 'web'],
  html: [NEUTRAL, 'web'],
  jpeg: [NEUTRAL, 'image'],
  jpg: [NEUTRAL, 'image'],
  js: [NEUTRAL, 'code'],
  json: [NEUTRAL, 'braces'],
  jsx: [NEUTRAL, 'code'],
  mov: [NEUTRAL, 'video'],
  mp3: [NEUTRAL, 'audio'],
  mp4: [NEUTRAL, 'video'],
  odp: [NEUTRAL, 'chart'],
  ods: [NEUTRAL, 'table'],
  odt: [NEUTRAL, 'lines'],
  php: [NEUTRAL, 'code'],
  png: [NEUTRAL, 'image'],
  rar: [NEUTRAL, 'archive'],
  rtf: [NEUTRAL, 'lines'],
  tiff: [NEUTRAL, 'image'],
  ts: [NEUTRAL, 'code'],
  tsv: [NEUTRAL, 'table'],
  tsx: [NEUTRAL, 'code'],
  txt: [NEUTRAL, 'lines'],
  wav: [NEUTRAL, 'audio'],
  xml: [NEUTRAL, 'code'],
  zip: [NEUTRAL, 'archive'],
  // Text documents, spreadsheets and presentations.
  doc: [WORD, 'lines'],
  docm: [WORD, 'lines'],
  docx: [WORD, 'lines'],
  dot: [WORD, 'lines'],
  dotm: [WORD, 'lines'],
  dotx: [WORD, 'lines'],
  xls: [SHEET, 'table'],
  xlsb: [SHEET, 'table'],
  xlsm: [SHEET, 'table'],
  xlsx: [SHEET, 'table'],
  xlt: [SHEET, 'table'],
  pot: [SLIDES, 'chart'],
  potm: [SLIDES, 'chart'],
  potx: [SLIDES, 'chart'],
  pps: [SLIDES, 'chart'],
  ppsm: [SLIDES, 'chart'],
  ppsx: [SLIDES, 'chart'],
  ppt: [SLIDES, 'chart'],
  pptm: [SLIDES, 'chart'],
  pptx: [SLIDES, 'chart'],
  pdf: [PDF, 'emblem'],
  // Dark pages of design and video tools: letters only.
  aep: [dark('#1F1841', '#7B61FF'), null],
  aepx: [dark('#1F1841', '#7B61FF'), null],
  prproj: [dark('#1F1841', '#6171FF'), null],
  ai: [dark('#50270A', '#FF8A00'), null],
  psd: [dark('#090B49', '#4786FF'), null],
  indd: [dark('#470038', '#E301CD'), null],
  dwt: [dark('#1F3805', '#73DC09'), null],
}

// Symbols live in the box x 8.5..18.5, y 8..18 of the page (x 3..24, y 2..28).
const SYMBOLS = {
  lines: (c) =>
    `<g fill="${c}"><rect x="8.5" y="9" width="10" height="1.6" rx=".8"/>` +
    `<rect x="8.5" y="12" width="10" height="1.6" rx=".8"/>` +
    `<rect x="8.5" y="15" width="6.5" height="1.6" rx=".8"/></g>`,
  table: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2"><rect x="8.6" y="8.6" width="9.8" height="8.8" rx="1"/>` +
    `<path d="M8.6 11.6h9.8M8.6 14.5h9.8M12.2 8.6v8.8"/></g>`,
  chart: (c) =>
    `<g fill="${c}"><rect x="8.5" y="13" width="2.4" height="4.5" rx=".5"/>` +
    `<rect x="12.3" y="10.5" width="2.4" height="7" rx=".5"/>` +
    `<rect x="16.1" y="8.5" width="2.4" height="9" rx=".5"/></g>`,
  image: (c) =>
    `<g fill="${c}"><circle cx="16" cy="10.5" r="1.6"/>` +
    `<path d="M8.5 17.5l3.4-5.2 2.4 3.3 1.5-1.8 2.7 3.7z"/></g>`,
  audio: (c) =>
    `<g fill="${c}"><path d="M12 9.2l6-1.4v7.4a1.9 1.9 0 1 1-1.2-1.8V10.4l-3.6.8v5.6a1.9 1.9 0 1 1-1.2-1.8z"/></g>`,
  video: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2"><rect x="8.6" y="9.1" width="9.8" height="7.8" rx="1.4"/></g>` +
    `<path fill="${c}" d="M12.4 10.9v4.2l3.5-2.1z"/>`,
  code: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">` +
    `<path d="M11.3 10l-2.8 3 2.8 3M15.7 10l2.8 3-2.8 3M14.2 9.2l-1.4 7.6"/></g>`,
  braces: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round">` +
    `<path d="M11.4 8.8c-1.3 0-1.6.6-1.6 1.6v1.3c0 .8-.4 1.3-1.2 1.3.8 0 1.2.5 1.2 1.3v1.3c0 1 .3 1.6 1.6 1.6"/>` +
    `<path d="M15.6 8.8c1.3 0 1.6.6 1.6 1.6v1.3c0 .8.4 1.3 1.2 1.3-.8 0-1.2.5-1.2 1.3v1.3c0 1-.3 1.6-1.6 1.6"/></g>`,
  style: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.3" stroke-linecap="round">` +
    `<path d="M11.6 9l-1.2 8M15.6 9l-1.2 8M9.2 11.3h8.6M8.8 14.7h8.6"/></g>`,
  web: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.1"><circle cx="13.5" cy="13" r="4.6"/>` +
    `<ellipse cx="13.5" cy="13" rx="1.9" ry="4.6"/><path d="M8.9 13h9.2"/></g>`,
  database: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2"><ellipse cx="13.5" cy="9.9" rx="4.2" ry="1.5"/>` +
    `<path d="M9.3 9.9v6.2c0 .8 1.9 1.5 4.2 1.5s4.2-.7 4.2-1.5V9.9M9.3 13c0 .8 1.9 1.5 4.2 1.5s4.2-.7 4.2-1.5"/></g>`,
  archive: (c) =>
    `<g fill="${c}"><rect x="12.5" y="8.2" width="2" height="1.3"/><rect x="14.5" y="9.5" width="2" height="1.3"/>` +
    `<rect x="12.5" y="10.8" width="2" height="1.3"/><rect x="14.5" y="12.1" width="2" height="1.3"/>` +
    `<rect x="12.3" y="13.8" width="4.4" height="3.6" rx=".8"/></g>` +
    `<rect x="13.6" y="15" width="1.8" height="1.2" rx=".3" fill="#F6F6F6"/>`,
  drafting: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2" stroke-linejoin="round">` +
    `<path d="M8.8 17.4V8.8l8.6 8.6z"/><path d="M11 15.2v-2.5l2.5 2.5z"/></g>`,
  vector: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2"><path d="M9 16.5C10 11 17 15 18 9.5"/></g>` +
    `<g fill="${c}"><rect x="8" y="15.6" width="2" height="2"/><rect x="17" y="8.5" width="2" height="2"/></g>`,
  program: (c) =>
    `<g fill="none" stroke="${c}" stroke-width="1.2"><rect x="8.6" y="9" width="9.8" height="8.2" rx="1.2"/>` +
    `<path d="M8.6 11.4h9.8"/></g><g fill="${c}"><path d="M10.7 13.2l2 1.5-2 1.5z"/>` +
    `<rect x="13.5" y="15.4" width="2.6" height="1" rx=".4"/></g>`,
  emblem: () => {
    const png = emblemPng(20)
    return `<image x="8.5" y="8" width="10" height="10" xlink:href="data:image/png;base64,${png}"/>`
  },
}

const PAGE =
  'M4.5 2H18l6 6v18.5c0 .83-.67 1.5-1.5 1.5h-18C3.67 28 3 27.33 3 26.5v-23C3 2.67 3.67 2 4.5 2z'
const CORNER = 'M18 2v4.5c0 .83.67 1.5 1.5 1.5H24z'

// The letters sit on the foot of the page; longer names get a smaller size
// and are squeezed to the page's inner width rather than overflowing it.
function letters(ext, colour) {
  const text = ext.toUpperCase()
  const size = text.length <= 3 ? 6 : text.length === 4 ? 5.2 : 4.4
  const fit = text.length >= 5 ? ' textLength="17" lengthAdjust="spacingAndGlyphs"' : ''
  return (
    `<text x="13.5" y="25.2" fill="${colour}" font-family="Arial, Helvetica, 'DejaVu Sans', sans-serif" ` +
    `font-size="${size}" font-weight="700" text-anchor="middle"${fit}>${text}</text>`
  )
}

function drawIcon(ext) {
  const [colours, symbol] = ICONS[ext]
  const symbolSvg = symbol ? SYMBOLS[symbol](colours.corner) : ''
  const xlink = symbol === 'emblem' ? ' xmlns:xlink="http://www.w3.org/1999/xlink"' : ''
  return (
    `<svg xmlns="http://www.w3.org/2000/svg"${xlink} width="27" height="32" viewBox="0 0 27 32">` +
    `<defs><filter id="s" x="-20%" y="-20%" width="140%" height="140%">` +
    `<feDropShadow dx="0" dy="1" stdDeviation="0.5" flood-color="#000" flood-opacity="0.2"/></filter></defs>` +
    `<path d="${PAGE}" fill="${colours.page}" filter="url(#s)"/>` +
    `<path d="${CORNER}" fill="${colours.corner}"/>` +
    symbolSvg +
    letters(ext, colours.letters) +
    `</svg>\n`
  )
}

/** Every icon's file name and text, in extension order. */
export function buildIcons() {
  const out = new Map()
  for (const ext of Object.keys(ICONS).sort()) out.set(`${ext}.svg`, drawIcon(ext))
  return out
}

// The PDF emblem is a small raster: a white curl on a transparent ground,
// drawn at 4x4 samples per pixel for smooth edges.
function emblemPng(size) {
  const rgba = Buffer.alloc(size * size * 4)
  const n = 4
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      let hits = 0
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const u = (x + (sx + 0.5) / n) / size - 0.5
          const v = (y + (sy + 0.5) / n) / size - 0.5
          if (inEmblem(u, v)) hits++
        }
      }
      const i = (y * size + x) * 4
      rgba[i] = rgba[i + 1] = rgba[i + 2] = 255
      rgba[i + 3] = Math.round((hits / (n * n)) * 255)
    }
  }
  return encodePng(size, size, rgba).toString('base64')
}

// Three petals around a ring, in coordinates -0.5..0.5.
function inEmblem(u, v) {
  const r = Math.hypot(u, v)
  if (r > 0.13 && r < 0.21) return true
  for (let k = 0; k < 3; k++) {
    const a = (k * 2 * Math.PI) / 3 - Math.PI / 2
    const cx = Math.cos(a) * 0.3
    const cy = Math.sin(a) * 0.3
    const du = u - cx
    const dv = v - cy
    // An ellipse pointing at the centre.
    const along = du * Math.cos(a) + dv * Math.sin(a)
    const across = -du * Math.sin(a) + dv * Math.cos(a)
    if ((along / 0.17) ** 2 + (across / 0.085) ** 2 < 1) return true
  }
  return false
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256)
  for (let i = 0; i < 256; i++) {
    let c = i
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    t[i] = c >>> 0
  }
  return t
})()

function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 6 // RGBA
  const rows = Buffer.alloc((width * 4 + 1) * height)
  for (let y = 0; y < height; y++) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4)
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

export const ICON_DIR = join(dirname(fileURLToPath(import.meta.url)), '../src/assets/filetypes')

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  mkdirSync(ICON_DIR, { recursive: true })
  for (const f of readdirSync(ICON_DIR)) rmSync(join(ICON_DIR, f))
  for (const [name, svg] of buildIcons()) writeFileSync(join(ICON_DIR, name), svg)
  console.log(`${buildIcons().size} icons written to ${ICON_DIR}`)
}
