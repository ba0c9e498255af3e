"""python -m vyx: the command line of vyx.cli."""

import sys

from vyx.cli import main

sys.exit(main())
