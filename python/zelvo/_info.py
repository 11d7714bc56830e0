"""zelvo.info(): what a config file holds, as `zelvo info --json` prints it.

The file is read and examined by the tool's own inspection code, linked
into the extension (tools/info/), which keeps whatever it finds so that
a damaged file is described rather than refused, and asks the library
whether it loads the file. Here the file is only checked and opened.
"""

from __future__ import annotations

import os
from typing import Any, Dict

from ._errors import FileError, LoadError
from ._zelvo import _inspect

_HEADER_BYTES = 24


def info(path) -> Dict[str, Any]:
    """What the config file at `path` holds, as a dict like `zelvo info --json`.

    Keys: file, fileSize, expectedSize, sizeMatches (the file is exactly as
    long as its header implies), header (the twelve fields), camera
    (width, height), modes (full and cropped: window bounds, size, and per
    region the share of entries that the side images cover), conditions (each
    condition composition relies on: id, text, holds, detail), library (the
    code and words Zelvo_InitCombineParam gives for the file), broken (how
    many conditions are broken) and ok; kind is "three-camera".

    A rig file (zelvo.create_rig, `zelvo rig`) gives kind "rig" and file,
    fileSize, expectedSize, sizeMatches, version, crc (stored, computed,
    matches), model (the JSON form of `zelvo rig`, with the cameras the file
    holds; None without a whole header), modes (full and cropped windows;
    None when the library refuses the file), conditions, library, broken and
    ok: a short or damaged rig file gives a dict that says what is wrong.

    Raises zelvo.FileError when the file cannot be read or is not a regular
    file (a FIFO, a device), and zelvo.LoadError when it is shorter than the
    24-byte header; a damaged file otherwise gives a dict whose conditions
    say what is wrong.
    """
    shown = os.fsdecode(path)
    try:
        if os.path.isdir(path):
            raise FileError(f"cannot open config '{shown}': it is a directory")
        # Reading a FIFO or a device would wait for a writer, or not end.
        if os.path.exists(path) and not os.path.isfile(path):
            raise FileError(f"cannot open config '{shown}': not a regular file")
        with open(path, "rb") as file:
            document = _inspect(file.fileno(), path)
    except OSError as error:
        if isinstance(error, FileError):
            raise
        raise FileError(f"cannot open config '{shown}': {error.strerror or error}") from error
    if document["kind"] == "three-camera" and document["header"] is None:
        raise LoadError(f"damaged config '{shown}': the file is {document['fileSize']} bytes long, "
                        f"shorter than the {_HEADER_BYTES}-byte header")
    document["file"] = shown
    return document
