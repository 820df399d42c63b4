"""``python -m tresvale_resize``: the tresvale-resize command."""

import sys

from .cli import main

sys.exit(main())
