"""tresvale-resize: resize image files and folders with tresvale.

Images are read into float32 in [0, 1], turned upright, resized with
``tresvale.dpid_resize`` or ``tresvale.cubic_resize`` and written back in the
format and bit depth they came in, with their metadata. One module per
concern, in layers (``tools/import_layers.py``): ``version``, ``messages``
(every user-facing text), ``errors``, ``memory`` (the machine's memory);
``convert``, ``colour``, ``orientation``, ``matlab`` (MATLAB's
``imresize``, and ``--matlab``); ``formats`` (the format tables),
``options`` (command line, settings, output size); ``decoders``,
``encoders``, ``writing`` (atomic writes); ``budget`` (estimates and the
admission within the memory budget), ``pipeline`` (one file); ``signals``,
``ledger``, ``runner`` (the per-file rules), ``workers``; ``inputs``,
``batch`` (worker processes), ``cluster`` (Dask, with the ``dask`` extra);
``files`` (``resize_files``), ``api`` (``resize_array``, ``resize_file``),
``demo``; ``cli``, ``launch``.
"""

# Nothing is imported here: the command line's entry point (launch) loads
# right after this module and takes charge of signals first. The public
# names, the version too, are loaded on first use.
TYPE_CHECKING = False

_PUBLIC = {"resize_array": "api", "resize_file": "api", "main": "cli", "from_float": "convert",
           "resize_image": "convert", "to_float": "convert", "make_sample": "demo",
           "FileError": "errors", "FileReport": "files", "resize_files": "files",
           "imresize": "matlab", "__version__": "version"}

if TYPE_CHECKING:
    from typing import Any

    from .api import resize_array, resize_file
    from .cli import main
    from .convert import from_float, resize_image, to_float
    from .demo import make_sample
    from .errors import FileError
    from .files import FileReport, resize_files
    from .matlab import imresize
    from .version import __version__

__all__ = ["main", "make_sample", "to_float", "from_float", "resize_image", "resize_array",
           "resize_file", "resize_files", "FileReport", "FileError", "imresize", "__version__"]


def __getattr__(name: str) -> "Any":
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module 'tresvale_resize' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_PUBLIC))
