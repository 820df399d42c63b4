"""The file API's arguments: every one checked, errors that name the
Python argument and speak Python, FileError naming its file, a folder as
the target, and no global setting changed by a call."""

import warnings

import numpy as np
import pytest

from support import random_codes, save, tool

PIL_Image = pytest.importorskip("PIL.Image")
api = tool()

FLAGS = ("--", "MAX_TEXT_CHUNK", "make_settings")


def call(kind, tmp_path, **kwargs):
    src = tmp_path / "a.png"
    if not src.exists():
        save(random_codes("RGB8", (12, 16)), src, "RGB8")
    if kind == "array":
        return api.resize_array(np.zeros((8, 8), np.uint8), **kwargs)
    if kind == "file":
        return api.resize_file(src, tmp_path / "out.png", **kwargs)
    return api.resize_files([src], tmp_path / "out", **kwargs)


CASES = [
    # (function, arguments, error, words the message must hold)
    ("files", dict(size=4, jobs="2"), TypeError, "jobs must be an integer, not str"),
    ("files", dict(size=4, jobs=-1), ValueError, "jobs must be from 0"),
    ("files", dict(size=4, memory="4G"), TypeError, "memory must be an integer"),
    ("files", dict(size=4, memory=0), ValueError, "memory must be at least 1"),
    ("files", dict(size=4, progress="yes"), TypeError, "progress must be True or False"),
    ("files", dict(size=4, skip_existing=1), TypeError, "skip_existing must be True or False"),
    ("files", dict(size=4, client="tcp://x:1"), TypeError, "client must be a distributed.Client"),
    ("files", dict(size=4, sise=5), TypeError, "resize_files() got an unexpected keyword argument 'sise'"),
    ("file", dict(size=4, rotate="no"), TypeError, "rotate must be True or False, not str"),
    ("file", dict(size=4, colour=True), TypeError, "resize_file() got an unexpected keyword argument 'colour'"),
    ("file", dict(size="4y4"), ValueError, "size: expected"),
    ("file", dict(), ValueError, "give a size (size, width, height) or a scale (scale)"),
    ("file", dict(size=4, lam=11.0), ValueError, "lam must be from 0 to 10"),
    ("file", dict(size=4, quality="high"), TypeError, "quality must be an integer"),
    ("file", dict(size=4, format=3), TypeError, "format must be a string"),
    ("file", dict(size=4, method=None), TypeError, "method must be a string"),
    ("file", dict(size=(4, "4")), TypeError, "size[1] (the height) must be an integer"),
    ("file", dict(width=10**10, max_pixels=100), ValueError, "pixel limit of 100 (max_pixels)"),
    ("array", dict(size=4, linear="yes"), TypeError, "linear must be True or False"),
    ("array", dict(size=[4, 4]), TypeError, "size must be (width, height)"),
    ("array", dict(size=4, lam="0.5"), TypeError, "lam must be a number"),
]


@pytest.mark.parametrize("kind,kwargs,error,words", CASES)
def test_arguments_are_checked_in_python_terms(tmp_path, kind, kwargs, error, words):
    with pytest.raises(error) as caught:
        call(kind, tmp_path, **kwargs)
    message = str(caught.value)
    assert words in message, message
    assert not any(flag in message for flag in FLAGS), message


def test_file_errors_name_the_file_and_speak_python(tmp_path):
    save(random_codes("RGB8", (40, 30)), tmp_path / "big.png", "RGB8")
    (tmp_path / "out.png").write_bytes(b"there")
    for target, kwargs, words in [
            ("new.png", dict(size=4, max_pixels=100), "beyond the pixel limit of 100 (raise it with max_pixels=)"),
            ("out.png", dict(size=4), "exists (use overwrite= to replace it)")]:
        with pytest.raises(api.FileError) as caught:
            api.resize_file(tmp_path / "big.png", tmp_path / target, **kwargs)
        assert caught.value.path == tmp_path / "big.png"
        assert str(caught.value).startswith(f"{tmp_path / 'big.png'}: ") and words in str(caught.value)
    [report] = api.resize_files(tmp_path / "big.png", tmp_path / "o", size=4, max_pixels=100)
    assert report.status == "failed" and "--" not in report.message and "max_pixels=" in report.message


def test_a_text_bomb_is_one_line_without_the_readers_constants(tmp_path):
    import struct
    import zlib

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    ihdr = struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0)
    bomb = b"Comment\0\0" + zlib.compress(b"x" * (4 << 20), 9)
    (tmp_path / "t.png").write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"zTXt", bomb)
                                     + chunk(b"IDAT", zlib.compress(b"\0\0\0\0\0" * 4))
                                     + chunk(b"IEND", b""))
    with pytest.raises(api.FileError) as caught:
        api.resize_file(tmp_path / "t.png", tmp_path / "out.png", size=2)
    assert "text chunks" in str(caught.value) and "MAX_" not in str(caught.value), str(caught.value)


def test_a_folder_target_is_written_inside(tmp_path):
    save(random_codes("RGB8", (12, 16)), tmp_path / "a.png", "RGB8")
    PIL_Image.fromarray(random_codes("RGB8", (12, 16))).save(tmp_path / "g.gif")
    folder = tmp_path / "folder"
    folder.mkdir()
    assert api.resize_file(tmp_path / "a.png", folder, size=4, format="png") == folder / "a.png"
    assert api.resize_file(tmp_path / "a.png", folder, size=4, format="jpeg") == folder / "a.jpg"
    assert api.resize_file(tmp_path / "g.gif", folder, size=4) == folder / "g.png"
    assert sorted(p.name for p in folder.iterdir()) == ["a.jpg", "a.png", "g.png"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.png", "folder", "g.gif"]


def test_no_call_changes_global_settings(tmp_path):
    save(random_codes("RGB8", (12, 16)), tmp_path / "a.png", "RGB8")
    import logging

    before = (PIL_Image.MAX_IMAGE_PIXELS, list(warnings.filters),
              logging.getLogger("tifffile").level)
    api.resize_file(tmp_path / "a.png", tmp_path / "b.png", size=4)
    api.resize_files([tmp_path / "a.png"], tmp_path / "o", size=4, jobs=2)
    api.resize_array(np.zeros((8, 8), np.uint8), size=4)
    assert (PIL_Image.MAX_IMAGE_PIXELS, list(warnings.filters),
            logging.getLogger("tifffile").level) == before
