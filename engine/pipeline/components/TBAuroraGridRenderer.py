#!/usr/bin/env python3
"""Renderer entry of the engine: hands its arguments unchanged to the chart
renderer program tb_grid_renderer, which sits beside the engine program (one
folder above this script's own), and ends with its exit status."""
import os
import sys


def main():
    here = os.path.dirname(os.path.realpath(__file__))
    renderer = os.path.join(os.path.dirname(here), "tb_grid_renderer")
    try:
        os.execv(renderer, [renderer] + sys.argv[1:])
    except OSError as error:
        sys.exit("TBAuroraGridRenderer: cannot start %s: %s" % (renderer, error.strerror))


if __name__ == "__main__":
    main()
