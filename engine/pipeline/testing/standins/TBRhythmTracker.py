#!/bin/sh
# Stand-in rhythm script (--audio WAV --out METRO): 160 beats at 120 bpm from
# 0.5 s in 4/4, that is 40 bars.
echo rhythm >> "${STANDIN_LOG:-/dev/null}"
sleep "${STANDIN_PAUSE:-0}"
if [ "$STANDIN_FAIL" = rhythm ]; then echo '{"beats": [' > "$4"; exit 1; fi
awk 'BEGIN { printf "{\"db_time\": 0.5, \"time_signatures\": [{\"signature\": \"4/4\"}], \"beats\": [";
             for (i = 0; i < 160; i++) printf "%s{\"t\": %.1f}", (i ? ", " : ""), 0.5 + 0.5 * i; print "]}" }' > "$4"
