"""The error of one input or output file, shared by reading, writing and the batch."""

__all__ = ["FileError"]


class FileError(Exception):
    """A problem with one input file; the batch carries on without it."""
