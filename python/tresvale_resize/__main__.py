"""``python -m tresvale_resize``: the tresvale-resize command."""

import sys

from .launch import console

sys.exit(console())
