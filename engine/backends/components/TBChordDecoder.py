# Engine component: the portable chord events (--audio WAV [--metro METRO_JSON]), by tb_backends_tool one folder up.
import os, sys
os.execv(os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tb_backends_tool"), ["tb_backends_tool", "chords"] + sys.argv[1:])
