// Loads a chart score with the MuseScore 4 engine (webmscore, WebAssembly) and
// prints its metadata as JSON on standard output. Optional outputs:
//   --png FILE   first page as PNG (white background)
//   --pdf FILE   all pages as one PDF
//   --musicxml FILE  the score as the engine exports it to MusicXML (chord symbols, key)
// Run with: node --no-experimental-fetch score-check.mjs SCORE.mscx [--png F] [--pdf F] [--musicxml F]
// One score per process: the engine does not survive a second load reliably.
import fs from 'node:fs'
import path from 'node:path'
import WebMscore from 'webmscore'

function usage(message) {
  process.stderr.write(`${message}\nusage: score-check.mjs SCORE.mscx [--png FILE] [--pdf FILE] [--musicxml FILE]\n`)
  process.exit(2)
}

const args = process.argv.slice(2)
let scorePath = null
const outputs = {}
for (let i = 0; i < args.length; i++) {
  const arg = args[i]
  if (arg === '--png' || arg === '--pdf' || arg === '--musicxml') {
    if (i + 1 >= args.length) usage(`${arg} needs a file name`)
    outputs[arg.slice(2)] = args[++i]
  } else if (arg.startsWith('--')) {
    usage(`unknown option ${arg}`)
  } else if (scorePath === null) {
    scorePath = arg
  } else {
    usage(`unexpected argument ${arg}`)
  }
}
if (scorePath === null) usage('no score given')

// Written through a temporary file and a rename so a reader never sees half a file.
function writeWhole(file, bytes) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`)
  fs.writeFileSync(tmp, bytes)
  fs.renameSync(tmp, file)
}

const format = scorePath.toLowerCase().endsWith('.mscz') ? 'mscz' : 'mscx'
const data = new Uint8Array(fs.readFileSync(scorePath))
await WebMscore.ready
const score = await WebMscore.load(format, data, [], true)
try {
  const metadata = await score.metadata()
  if (outputs.png) writeWhole(outputs.png, await score.savePng(0, true, false))
  if (outputs.pdf) writeWhole(outputs.pdf, await score.savePdf())
  if (outputs.musicxml) writeWhole(outputs.musicxml, await score.saveXml())
  process.stdout.write(JSON.stringify(metadata) + '\n')
} finally {
  score.destroy()
}
