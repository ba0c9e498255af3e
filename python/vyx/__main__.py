"""python -m vyx: the command line of vyx.commands.main."""

import sys

from vyx.commands.main import main

if __name__ == "__main__":  # not when a worker process of `vyx eval` imports it
    sys.exit(main())
