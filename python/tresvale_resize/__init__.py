"""tresvale-resize: resize image files and folders with tresvale.

Images are read into float32 in [0, 1], turned upright, resized with
``tresvale.dpid_resize`` or ``tresvale.cubic_resize`` and written back in the
format and bit depth they came in, with their metadata. One module per
concern: ``options`` (command line, settings, output size), ``formats``
(opening, decoding, metadata, writing files), ``orientation`` (EXIF
orientation), ``colour`` (the sRGB curve), ``convert`` (samples and the
resize of one image), ``matlab`` (MATLAB's ``imresize``, and ``--matlab``),
``pipeline`` (one file), ``inputs`` (the files of a
batch), ``batch`` (running many files), ``api`` (``resize_array``,
``resize_file``), ``demo`` and ``cli``; ``files`` (the ``resize_files``
API), ``groups`` (the per-file rules of ``resize_files``, and a group of
files in one process) and ``cluster`` (running on a Dask cluster, with the
``dask`` extra).
"""

__version__ = "0.1.0"

from .api import resize_array, resize_file
from .cli import main
from .convert import from_float, resize_image, to_float
from .demo import make_sample
from .errors import FileError
from .files import FileReport, resize_files
from .matlab import imresize

__all__ = ["main", "make_sample", "to_float", "from_float", "resize_image", "resize_array",
           "resize_file", "resize_files", "FileReport", "FileError", "imresize"]
