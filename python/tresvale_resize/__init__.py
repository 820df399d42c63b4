"""tresvale-resize: resize image files and folders with tresvale.

Images are read into float32 in [0, 1], resized with ``tresvale.dpid_resize``
or ``tresvale.cubic_resize`` and written back in the format and bit depth
they came in. One module per concern: ``options`` (command line, settings,
output size), ``formats`` (reading and writing files), ``convert`` (samples
and the resize of one image), ``pipeline`` (one file), ``batch`` (many
files), ``demo`` and ``cli``; ``files`` (the ``resize_files`` API), ``groups``
(a group of files in one process) and ``cluster`` (running on a Dask
cluster, with the ``dask`` extra).
"""

from .cli import main
from .convert import from_float, resize_image, to_float
from .demo import make_sample
from .files import FileReport, resize_files

__all__ = ["main", "make_sample", "to_float", "from_float", "resize_image", "resize_files",
           "FileReport"]
__version__ = "0.1.0"
