#!/bin/sh
# Stand-in transcriber (--audio STEM --out JSON --model MODEL): two words.
echo "transcriber $6" >> "${STANDIN_LOG:-/dev/null}"
sleep "${STANDIN_PAUSE:-0}"
if [ "$STANDIN_FAIL" = transcriber ]; then echo '{"words": [' > "$4"; exit 1; fi
echo '{"words": [{"s": 0.5, "w": "la"}, {"s": 1.0, "w": "luz"}]}' > "$4"
