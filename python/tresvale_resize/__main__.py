"""``python -m tresvale_resize``: the tresvale-resize command."""

import sys

from .cli import console

sys.exit(console())
