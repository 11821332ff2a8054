#!/bin/sh
# Stand-in chord script (--audio WAV [--metro METRO]): prints the chord events
# of the bass stem or of the mix; a song holding STANDIN-REFUSE fails.
sleep "${STANDIN_PAUSE:-0}"
if [ "$STANDIN_FAIL" = chords ] || grep -q STANDIN-REFUSE "$2"; then exit 1; fi
if grep -q bass "$2"; then
  echo 'chords bass' >> "${STANDIN_LOG:-/dev/null}"
  echo '{"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "D"}, {"t": 4.5, "chord": "D"}, {"t": 6.5, "chord": "E"}, {"t": 8.5, "chord": "F"}]}'
else
  echo 'chords mix' >> "${STANDIN_LOG:-/dev/null}"
  echo '{"events": [{"t": 0.5, "chord": "F"}, {"t": 2.5, "chord": "Dm7"}, {"t": 4.5, "chord": "Bb"}, {"t": 6.5, "chord": "C"}, {"t": 8.5, "chord": "F"}]}'
fi
