"""Separator entry of the engine: the separation step starts "<interpreter> -m
demucs ...", and this hands the arguments unchanged to the engine's own stem
separator program tb_stem_separator, which sits beside the engine program (two
folders above this package), and ends with its exit status."""
import os
import sys

SEPARATOR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))),
                         "tb_stem_separator")
try:
    os.execv(SEPARATOR, [SEPARATOR] + sys.argv[1:])
except OSError as error:
    sys.exit("demucs: cannot start %s: %s" % (SEPARATOR, error.strerror))
