"""python -m vyx: the command line of vyx.cli."""

import sys

from vyx.cli import main

if __name__ == "__main__":  # not when a worker process of `vyx eval` imports it
    sys.exit(main())
