# Engine component: the portable beat grid (--audio WAV --out METRO_JSON), by tb_backends_tool one folder up.
import os, sys
os.execv(os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "tb_backends_tool"), ["tb_backends_tool", "rhythm"] + sys.argv[1:])
