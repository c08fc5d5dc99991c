"""``python -m wup``: the wup command line."""

import sys

from ._cli import main

sys.exit(main())
