#!/usr/bin/env bash
# The portable route end to end from the staged layouts: the worker's analysis of a song
# into its folder, then the engine's beat grid and chord steps through the engine's
# portable scripts and the chart renderer, and (when node is given) the score check; and
# the bass step of the analysis on a stem handed over.
# Usage: portable_route_check.sh BIN_DIR PORTABLE_APP SONG [NODE SCORE_CHECK_SCRIPT]
set -euo pipefail
bin=$1 app=$2 song=$3 node=${4:-} check=${5:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$bin/tb_backends_tool" analyze --root "$app" --audio "$song" --out "$out/song" --title Demo
for file in metro.json chords.model.txt chords.txt chart.mscx analysis.json; do
  [[ -s "$out/song/$file" ]] || { echo "the analysis left no $file" >&2; exit 1; }
done
members=$(grep -o '"[A-Za-z]*": ' "$out/song/analysis.json" | tr -d '": ' | tr '\n' ' ')
[[ "$members" == "bpm meter backend models bassInversions acceleration execution cpuFallbackOperations " ]] ||
  { echo "analysis.json members: $members" >&2; exit 1; }

# The bass step over that analysis with a stem of one's own: the song itself as the bass
# gives the song's own timeline.
"$bin/tb_backends_tool" bass-chords --root "$app" --analysis "$out/song" --stem "$song" --out "$out/bass"
cmp "$out/bass/bass-chords.model.txt" "$out/song/chords.model.txt" ||
  { echo "bass-chords on the song differs from its analysis" >&2; exit 1; }
[[ -s "$out/bass/chords.txt" ]] || { echo "bass-chords left no chords.txt" >&2; exit 1; }

mkdir -p "$out/e" "$out/work"
export TABULETTE_RUNTIME=portable TABULETTE_MODELS_DIR="$app" TABULETTE_WORK_DIR="$out/work"
"$bin/tb_engine_tool" beats "$song" "$out/e/metro.json"
"$bin/tb_engine_tool" chords "$song" --metro "$out/e/metro.json" > "$out/e/chords.txt"
# The engine's timeline holds the analysis's chords, the key first.
labels() { sed 's/^[0-9]*:[0-9.]*  //' "$1"; }
[[ "$(labels "$out/e/chords.txt")" == "$(labels "$out/song/chords.model.txt")" ]] ||
  { echo "engine timeline differs:" >&2; cat "$out/e/chords.txt" "$out/song/chords.model.txt" >&2; exit 1; }
"$bin/tb_grid_renderer" --title Demo --chords "$out/e/chords.txt" --metro "$out/e/metro.json" \
  --out "$out/e/chart.mscx" | grep -q "^wrote $out/e/chart.mscx\$"
if [[ -n "$node" ]]; then
  "$node" --no-experimental-fetch "$check" "$out/e/chart.mscx" | grep -q '"title":"Demo"'
fi
echo "portable route ok"
