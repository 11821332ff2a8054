#!/bin/sh
# Stand-in renderer entry: keeps its arguments, one a line, in STANDIN_ARGS and
# writes a token score to the path after --out.
echo renderer >> "${STANDIN_LOG:-/dev/null}"
: > "${STANDIN_ARGS:-/dev/null}"
for a; do printf '%s\n' "$a" >> "${STANDIN_ARGS:-/dev/null}"; done
[ "$STANDIN_FAIL" = renderer ] && exit 1
[ -n "$STANDIN_NO_SCORE" ] && exit 0
while [ $# -gt 0 ]; do [ "$1" = --out ] && echo '<museScore/>' > "$2"; shift; done
exit 0
