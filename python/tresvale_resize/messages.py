"""The texts the user sees: the command line's lines and the message
helpers every report goes through. One line per failed file, names quoted
so that no file name can forge a line.

Standard error may be closed, or a pipe that nobody reads: `emit` never
blocks for long and never raises."""

from __future__ import annotations

import os
import select
import sys

__all__ = ["PROGRAM", "escape", "quote", "os_message", "one_line", "emit", "file_line",
           "summary_line", "interrupted_line", "nothing_to_do_line", "stopped_line", "spell",
           "hint", "WORKER_DIED", "SAME_OUTPUT", "IS_AN_INPUT", "REPLACES_ITSELF", "EXISTS"]

PROGRAM = "tresvale-resize"

# Reasons recorded for a file.
WORKER_DIED = "the worker process died ({why})"
SAME_OUTPUT = "would write the same output as {other}; not written"
IS_AN_INPUT = "its output {target} would replace the input {source}; not written (inputs are never replaced)"
REPLACES_ITSELF = "its output would replace the file itself; not written (inputs are never replaced)"
EXISTS = "the output exists"
NEEDS_OUT = "--out DIR is required (or --in-place to replace the inputs by their results)"
IN_PLACE_AND_OUT = "--in-place writes each result beside its input: give no --out"
IN_PLACE_AND_SKIP = "--in-place replaces files that exist: --skip-existing does not apply"

# How an option is named: on the command line, and in Python.
FLAGS = {"max_pixels": "--max-pixels", "overwrite": "--overwrite", "format": "--format",
         "size": "--size", "width": "--width", "height": "--height", "scale": "--scale",
         "lam": "--lambda", "quality": "--quality", "memory": "--memory", "jobs": "--jobs",
         "in_place": "--in-place", "matlab": "--matlab"}
HINTS = {"max_pixels": "raise it with {}", "overwrite": "use {} to replace it",
         "format": "write this image as PNG, TIFF or WebP with {}"}


def spell(option: str, command_line: bool) -> str:
    """An option as the user gave it: `--max-pixels` on the command line,
    `max_pixels=` in Python."""
    return FLAGS.get(option, "--" + option.replace("_", "-")) if command_line else f"{option}="


def hint(option: str | None, command_line: bool) -> str:
    """The closing hint of a file's message that names an option, or ''."""
    if option is None:
        return ""
    return f" ({HINTS[option].format(spell(option, command_line))})"


# Files: names, opening, decoding.
NOT_AN_IMAGE_NAME = "not a {names} file name"
NOT_REGULAR = "not a regular file ({kind})"
CANNOT_OPEN = "cannot open: {why}"
KINDS = {"dir": "a folder", "fifo": "a named pipe", "socket": "a socket", "device": "a device",
         "other": "not a plain file"}
NOT_AS_NAMED_UNKNOWN = "not a {name} file, as its name says (unrecognised contents)"
NOT_AS_NAMED = "not a {name} file, as its name says: the contents look like {seen}"
DAMAGED_FILE = "damaged {name} file"
BEYOND_PIXEL_LIMIT = "{width} x {height} is {pixels} pixels, beyond the pixel limit of {limit}"
RESULT_BEYOND_PIXEL_LIMIT = ("the result, {width} x {height}, is {pixels} pixels, beyond the pixel "
                             "limit of {limit}")
SCALED_BEYOND_PIXEL_LIMIT = "scaling {width} x {height} by {scale:g} gives more than the pixel limit of {limit}"
CANNOT_DECODE = "cannot read {name} image: {why}"
DEEP_COLOUR_ONLY = ("colour deeper than 8 bits is supported only as 16-bit RGB or RGBA PNG and TIFF "
                    "(Pillow would reduce this one to 8 bits)")
INT32_RANGE = "32-bit integer samples are supported only from 0 to 65535"
UNSUPPORTED_MODE = "unsupported image mode {mode}"
DAMAGED_PART = "damaged {what}: {why}"
INFLATES_TOO_FAR = "{what} inflates to more than {limit} bytes"
PNG_CHUNK_TOO_LARGE = "PNG {tag} chunk of {length} bytes, beyond the limit of {limit}"
TOO_FEW_ROWS = "damaged PNG image: too few rows"
TIFF_TILES_TOO_LARGE = "damaged TIFF file: its tiles are larger than the image"
TIFF_TOO_FEW_SEGMENTS = "damaged TIFF file: fewer strips or tiles than its size needs"
TIFF16_SAMPLES = "16-bit colour TIFF is supported only as unsigned RGB or RGBA samples"
TIFF16_PREMULTIPLIED = "16-bit TIFF with premultiplied alpha is not supported"
TIFF16_LAYOUT = "unsupported 16-bit TIFF layout"
ICC_TOO_LARGE = "ICC profile of {size} bytes, beyond the limit of {limit}"
EXIF_TOO_LARGE = "EXIF block of {size} bytes, beyond the limit of {limit}"
TEXT_TOO_LARGE = "text chunks of more than {limit} bytes"
XMP_TOO_LARGE = "XMP packet of {size} bytes, beyond the limit of {limit}"
NO_AVIF = "this Pillow was built without AVIF support"
HEIC_EXTRA = "reading HEIC needs the heic extra (pip install 'tresvale[heic]')"
NOT_AN_IMAGE = "not an image in a format read here ({names})"
PNG_TEXT_TOO_LARGE = "PNG text chunks that inflate beyond what the PNG reader accepts"
NOT_ENOUGH_MEMORY = "not enough memory for this size"
NEEDS_MEMORY = "needs about {need} of memory for its {width} x {height} pixels; {available} available"

# Files: encoding and writing.
CANNOT_WRITE_KIND = "cannot write {suffix} files; name the result {suffixes}"
DEEP_COLOUR_FORMATS = "16-bit colour can be written as PNG or TIFF only"
JPEG_NO_ALPHA = "JPEG has no alpha channel"
CANNOT_MAKE_FOLDER = "cannot create the folder {folder}: {why}"
CANNOT_WRITE_IN = "cannot write in {folder}: {why}"
CANNOT_WRITE = "cannot write {target}: {why}"
TARGET_EXISTS = "{target} exists"
# After the first existing result's name, for a batch run again over its results.
EXISTING_MANY = ("exists, and so do {more} more results of this batch: none replaced "
                 "(--overwrite replaces them, --skip-existing skips them)")
PROFILE_ONLY_8_BIT = "converting to another profile works on 8-bit images only"
PROFILE_MISMATCH = "the embedded ICC profile is for {space} images, not for this {kind} one"
CANNOT_CONVERT = "cannot convert the colours: {why}"
CANNOT_ENCODE = "cannot encode the result: {why}"

# Standard input and output.
STDIN_NAME = "standard input"
STDIN_CLOSED = "standard input is closed"
STDIN_IS_A_TERMINAL = "standard input is a terminal: send an image into it through a pipe"
STDIN_TOO_LONG = "more than {mib} MiB on standard input; save the image to a file and name it instead"
STDIN_EMPTY = "nothing on standard input"
STDOUT_CLOSED = "standard output was closed before the image was written"
STDOUT_IS_A_TERMINAL = "standard output is a terminal: send it to a file or a pipe"
STDOUT_FAILED = "cannot write to standard output: {why}"


def escape(text: str) -> str:
    """`text` with control characters and undecodable bytes (kept by
    surrogateescape) written as backslash escapes."""
    if text.isprintable():
        return text
    parts = []
    for ch in text:
        if 0xDC80 <= ord(ch) <= 0xDCFF:
            parts.append(f"\\x{ord(ch) - 0xDC00:02x}")
        elif ch == "\\":
            parts.append("\\\\")
        elif ch.isprintable():
            parts.append(ch)
        else:
            parts.append(ch.encode("unicode_escape").decode("ascii"))
    return "".join(parts)


def quote(name: object) -> str:
    """A file name fit for a one-line message: as it is when printable,
    otherwise in quotes with control characters and undecodable bytes
    escaped, so that a newline in a name cannot forge a report line."""
    text = str(name)
    if text.isprintable():
        return text
    return "'" + escape(text).replace("'", "\\'") + "'"


def os_message(exc: OSError) -> str:
    """The operating system's reason, without the file name it carries
    (which may be a temporary one)."""
    return exc.strerror or str(exc) or type(exc).__name__


def one_line(text: str) -> str:
    return escape(" ".join(str(text).splitlines()))


def file_line(path: object, message: str) -> str:
    return f"{PROGRAM}: {quote(path)}: {one_line(message)}"


def summary_line(written: int, skipped: int, failed: int, seconds: float) -> str:
    return f"{PROGRAM}: {written} written, {skipped} skipped, {failed} failed in {seconds:.1f} s"


def interrupted_line(written: int, not_written: int) -> str:
    files = "file" if written == 1 else "files"
    return f"{PROGRAM}: interrupted: {written} {files} written, {not_written} not"


def nothing_to_do_line(skipped: int) -> str:
    return (f"{PROGRAM}: nothing to do: no images found ({skipped} "
            f"{'file' if skipped == 1 else 'files'} skipped)")


def stopped_line(reason: object) -> str:
    return f"{PROGRAM}: the batch stopped: {one_line(str(reason))}"


# A line that cannot be written within this time is dropped, and so are all
# later ones to that descriptor: a full pipe that nobody reads must not
# stall the batch.
EMIT_WAIT_SECONDS = 2.0
_stuck: set[int] = set()


def emit(line: str) -> None:
    """Write `line` to standard error (above the progress bar, if one
    shows); nothing if standard error is closed or stuck. Never raises."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # pragma: no cover - tqdm is a dependency
        tqdm = None
    try:
        fd: int | None = stream.fileno()
    except (OSError, ValueError, AttributeError):
        fd = None  # not a descriptor (a test's capture, a StringIO)
    if fd is None:
        try:
            if tqdm is not None:
                tqdm.write(line, file=stream)
            else:  # pragma: no cover
                print(line, file=stream)
        except (OSError, ValueError):
            pass
        return
    if fd in _stuck:
        return
    try:
        _, writable, _ = select.select([], [fd], [], EMIT_WAIT_SECONDS)
    except (OSError, ValueError):
        writable = []
    if not writable:
        _stuck.add(fd)
        return
    data = (line + "\n").encode("utf-8", "surrogateescape")[:select.PIPE_BUF]
    if not data.endswith(b"\n"):
        data = data[:-1] + b"\n"
    try:
        if tqdm is not None:
            with tqdm.external_write_mode(file=stream):
                os.write(fd, data)
        else:  # pragma: no cover
            os.write(fd, data)
    except (OSError, ValueError):
        _stuck.add(fd)


# Arguments (Python's TypeError and ValueError, and the command line's usage
# errors); `name` is the option as the caller spells it.
MUST_BE_BOOL = "{name} must be True or False, not {type}"
MUST_BE_INTEGER = "{name} must be an integer, not {type}"
MUST_BE_IN_RANGE = "{name} must be {bound}, not {value}"
FROM_TO = "from {low} to {high}"
AT_LEAST = "at least {low}"
MUST_BE_NUMBER = "{name} must be a number, not {type}"
MUST_BE_STRING = "{name} must be a string, not {type}"
MUST_BE_PATH = "{name} must be a path, not {type}"
TOO_LARGE = "{name} is too large"
UNEXPECTED_KEYWORD = "{function}() got an unexpected keyword argument {name!r}"
SIZE_SYNTAX = ("{name}: expected WIDTHxHEIGHT, N, WIDTHx, xHEIGHT or N%, optionally followed by "
               "!, >, < or ^, not {text!r}")
SIZE_PERCENT_POSITIVE = "{name}: a percentage must be more than 0"
SIZE_FILL_NEEDS_BOTH = "{name}: '^' needs both a width and a height"
FILL_NEEDS_BOX = "filling or cropping needs a box with both a width and a height"
FILL_EXCLUDES = "a filled box cannot also be exact, shrink-only or enlarge-only"
CROP_CHOICES = "crop must be one of {choices}, not {value!r}"
SUBSAMPLING_CHOICES = "subsampling must be one of {choices}, not {value!r}"
PROFILE_UNREADABLE = "export profile {name}: {why}"
PROFILE_TOO_LARGE = "export profile {name}: larger than {limit} bytes"
PROFILE_NOT_ICC = "export profile {name}: not an ICC profile"
PROFILE_KIND = "export profile {name}: a profile for RGB or grey images is needed"
PROFILE_TYPE = "{name} must be 'srgb', a path or the profile's bytes, not {type}"
SIZE_TOO_LARGE = "{name}: {text!r} is too large"
SIZE_AT_LEAST_ONE = "{name}: width and height must be at least 1"
SIZE_EXACT_NEEDS_BOTH = "{name}: '!' needs both a width and a height"
SIZE_NEEDS_A_SIDE = "size needs a width or a height"
SIZE_KIND = "size must be (width, height), an integer or a string such as '800x600', not {type}"
SIZE_OR_SIDES = "give either {size} or {width}/{height}, not both"
SIZE_OR_SCALE = "give either a size or {scale}, not both"
SCALE_POSITIVE = "{scale} must be a positive, finite number"
NO_GEOMETRY = "give a size ({size}, {width}, {height}) or a scale ({scale})"
SIDE_BEYOND_LIMIT = "a side of {side} pixels is beyond the pixel limit of {limit} ({option})"
BOX_BEYOND_LIMIT = "{width} x {height} is {pixels} pixels, beyond the pixel limit of {limit} ({option})"
EXACT_NEEDS_BOTH = "an exact size needs both a width and a height"
ONLY_CHOICES = "only must be '', 'shrink' or 'enlarge', not {value!r}"
EXACT_AND_ONLY = "an exact size cannot also be shrink-only or enlarge-only"
METHOD_CHOICES = "method must be one of {choices}, not {value!r}"
MATLAB_EXCLUDES = ("{option} resizes the codes with bicubic as MATLAB's imresize does: it takes "
                   "neither method dpid nor linear")
LAMBDA_RANGE = ("{name} must be from 0 to {high:g}, not {value:g}: a negative value gives flat areas "
                "infinite weights (they turn black), larger values let one pixel decide each output "
                "and overflow float32 weights")
FORMAT_CHOICES = "format must be {choices}, not {value!r}"
NOT_WHOLE_NUMBER = "not a whole number: {text!r}"
NUMBER_TOO_LARGE = "too large: {text}"
NOT_FINITE = "not a finite number: {text!r}"
SCALE_NOT_POSITIVE = "the scale must be a positive number"
LAMBDA_FLAG_RANGE = ("lambda must be from 0 to {high:g} (a negative value turns flat areas black; "
                     "larger values let one pixel decide each output)")
QUALITY_RANGE = "the quality must be from 1 to 100"
MEMORY_SYNTAX = "expected a size such as 4G or 512M, not {text!r}"
MEMORY_AT_LEAST = "the memory size must be at least one byte"
TIMEOUT_RANGE = "the timeout must be more than 0 and at most 3600 seconds"
SCHEDULER_PORT = "{address!r} is not SCHEME://HOST:PORT (the port must be a number from 0 to 65535)"
SCHEDULER_SCHEME = "{address!r}: unknown scheme {scheme!r} (one of {schemes})"
SCHEDULER_FORM = "{address!r} is not SCHEME://HOST:PORT"
SCHEDULER_NO_PORT = "{address!r} names no port (SCHEME://HOST:PORT, e.g. tcp://scheduler:8786)"
IMAGE_NOT_ARRAY = "image must be a numpy array, not {type}"
IMAGE_DTYPE = "image must be uint8, uint16 or float32, not {dtype}"
IMAGE_RANK = "image must be H x W or H x W x C, not of rank {rank}"
IMAGE_CHANNELS = "image must have 1 to 4 channels, not {channels}"
IMAGE_EMPTY = "image must not be empty (it is {height} x {width})"
TARGET_FORMAT_UNKNOWN = "target: cannot tell the output format from {name!r}: name it {suffixes}, or pass format="
CLIENT_KIND = "client must be a distributed.Client or None, not {type}"
SKIP_AND_OVERWRITE = "skip_existing and overwrite exclude each other"
JOBS_WITH_CLIENT = "jobs does not apply with a client: the cluster's worker threads run the files"
SOURCES_KIND = "sources must be a path or a sequence of paths, not {type}"
SOURCES_ITEMS = "sources must hold paths, not {type}"

# The command line's usage errors.
DEMO_TAKES_NO_INPUTS = "--demo takes no input paths"
NO_INPUTS = "give at least one image file or folder (or --demo DIR)"
JOBS_WITH_SCHEDULER = "--jobs does not apply with --scheduler: the workers' threads run the batch"
SCHEDULER_ADDRESS = "--scheduler: {why}"
OUT_UNREADABLE = "--out {folder}: {why}"
OUT_NOT_A_FOLDER = "--out {folder} exists and is not a folder"
STREAM_TAKES_ONE = "standard input and standard output take one image: give one input"
STREAM_NO_SCHEDULER = "--scheduler does not apply to standard input or output"
STDOUT_NOT_A_FOLDER = "standard output takes one image file, not a folder"

# Inputs, batches, clusters.
NO_SUCH_PATH = "no such file or folder"
FOLDER_UNREADABLE = "cannot read the folder: {why}"
INTERNAL_ERROR = "internal error: {what}"
EXTRA_MISSING = ("running on a Dask cluster needs dask and distributed, which are not installed; "
                 "install the dask extra: {hint}")
SCHEDULER_UNREACHABLE = "cannot reach the Dask scheduler at {address}: {why}"
WORKER_VERSION = "this worker has tresvale-resize {worker}, the client {client}"
KILLS_WORKERS = "a worker died each time it resized this file (out of memory?)"
