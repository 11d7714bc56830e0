"""zelvo.info(): what a config file holds, as `zelvo info --json` prints it.

The file is read here, header and table as the format lays them out (a
24-byte header of twelve little-endian 16-bit fields, then mapWidth x
mapHeight entries of five such fields), keeping whatever it finds so that
a damaged file is described rather than refused; the library is asked
whether it loads the file.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List

import numpy as _np

from ._errors import FileError, LoadError
from ._zelvo import _load_code, result_text

HEADER_FIELDS = ("mapWidth", "mapHeight", "leftBlendStart", "leftBlendEnd", "rightBlendStart", "rightBlendEnd",
                 "fullStartX", "fullEndX", "cropStartX", "cropEndX", "cropStartY", "cropEndY")
_HEADER_BYTES = 24
_ENTRY_BYTES = 10


def _range(start: int, end: int) -> str:
    return f"[{start}, {end})"


def _words(code: int) -> str:
    return f"code {code} ({result_text(code)})"


def _chain(items) -> str:
    text = ""
    for i, (name, value) in enumerate(items):
        if i > 0:
            text += " <= " if items[i - 1][1] <= value else " > "
        text += f"{name} {value}"
    return text


def _ordered(items) -> bool:
    return all(items[i - 1][1] <= items[i][1] for i in range(1, len(items)))


def _multiples_of_4(cid: str, text: str, items) -> Dict[str, Any]:
    detail = ", ".join(f"{name} {value}" for name, value in items)
    return {"id": cid, "text": text, "holds": all(value % 4 == 0 for _, value in items), "detail": detail}


def _condition(cid: str, text: str, holds: bool, detail: str) -> Dict[str, Any]:
    return {"id": cid, "text": text, "holds": bool(holds), "detail": detail}


def _window(h: Dict[str, int], table: _np.ndarray, mode: str, x0: int, x1: int, y0: int, y1: int) -> Dict[str, Any]:
    width, height = h["mapWidth"], h["mapHeight"]
    # Entries of a short table stop part way through a row.
    valid_flat = table[:, 4] != 0 if len(table) else _np.zeros(0, dtype=bool)
    rows_present = 0 if width == 0 else min(height, len(table) // width + 1)
    row_from = min(max(y0, 0), rows_present)
    row_to = min(max(y1, 0), rows_present)
    spans = (("left", x0, min(h["leftBlendStart"], x1)),
             ("left blend", max(h["leftBlendStart"], x0), min(h["leftBlendEnd"], x1)),
             ("right blend", max(h["rightBlendStart"], x0), min(h["rightBlendEnd"], x1)),
             ("right", max(h["rightBlendEnd"], x0), x1))
    regions: Dict[str, Any] = {}
    for name, start, end in spans:
        sx0, sx1 = min(max(start, 0), width), min(max(end, 0), width)
        valid = total = 0
        for y in range(row_from, row_to):
            if sx0 >= sx1:
                break
            first = y * width + sx0
            last = min(y * width + sx1, len(table))
            if last > first:
                total += last - first
                valid += int(_np.count_nonzero(valid_flat[first:last]))
        regions[name] = {"x0": sx0, "x1": sx1, "y0": row_from, "y1": row_to, "valid": valid, "entries": total,
                         "share": (valid / total) if total else None}
    return {"x0": x0, "x1": x1, "y0": y0, "y1": y1, "width": (x1 - x0) & 0xFFFF, "height": (y1 - y0) & 0xFFFF,
            "regions": regions}


def info(path) -> Dict[str, Any]:
    """What the config file at `path` holds, as a dict like `zelvo info --json`.

    Keys: file, fileSize, expectedSize, sizeMatches (the file is exactly as
    long as its header implies), header (the twelve fields), camera
    (width, height), modes (full and cropped: window bounds, size, and per
    region the share of entries that the side images cover), conditions (each
    condition composition relies on: id, text, holds, detail), library (the
    code and words Zelvo_InitCombineParam gives for the file), broken (how
    many conditions are broken) and ok.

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
            file_size = os.fstat(file.fileno()).st_size
            head = file.read(_HEADER_BYTES)
            if len(head) < _HEADER_BYTES:
                raise LoadError(f"damaged config '{shown}': the file is {len(head)} bytes long, "
                                f"shorter than the {_HEADER_BYTES}-byte header")
            fields = _np.frombuffer(head, dtype="<u2")
            h = {name: int(value) for name, value in zip(HEADER_FIELDS, fields)}
            expected_entries = h["mapWidth"] * h["mapHeight"]
            available = min(expected_entries, max(file_size - _HEADER_BYTES, 0) // _ENTRY_BYTES)
            data = file.read(available * _ENTRY_BYTES)
    except OSError as error:
        if isinstance(error, FileError):
            raise
        raise FileError(f"cannot open config '{shown}': {error.strerror or error}") from error
    table = _np.frombuffer(data[:len(data) // _ENTRY_BYTES * _ENTRY_BYTES], dtype="<u2").reshape(-1, 5)

    width, height = h["mapWidth"] // 3, h["mapHeight"]
    expected_bytes = _HEADER_BYTES + expected_entries * _ENTRY_BYTES
    out: List[Dict[str, Any]] = []

    detail = (f"{file_size} bytes, 24 + 10 x {h['mapWidth']} x {h['mapHeight']} = {expected_bytes} expected")
    if file_size < expected_bytes:
        detail += f"; the table is {expected_bytes - file_size} bytes short"
    elif file_size > expected_bytes:
        detail += f"; the {file_size - expected_bytes} bytes after the table are ignored"
    out.append(_condition("file-size", "the file holds the whole table that the header promises",
                          file_size >= expected_bytes, detail))
    out.append(_condition("frame-width", "mapWidth is three times an even camera width",
                          h["mapWidth"] % 3 == 0 and width % 2 == 0 and width > 0,
                          f"mapWidth {h['mapWidth']}" + (f", W {width}" if h["mapWidth"] % 3 == 0
                                                         else ", not a multiple of 3")))
    out.append(_condition("frame-height", "the camera height (mapHeight) is even and not zero",
                          height % 2 == 0 and height > 0, f"mapHeight {height}"))

    blend = [(name, h[name]) for name in ("leftBlendStart", "leftBlendEnd", "rightBlendStart", "rightBlendEnd")]
    full_chain = [("fullStartX", h["fullStartX"])] + blend + [("fullEndX", h["fullEndX"])]
    crop_chain = [("cropStartX", h["cropStartX"])] + blend + [("cropEndX", h["cropEndX"])]
    out.append(_condition("full-order", "full mode: the window's columns enclose both blend zones, in order",
                          _ordered(full_chain), _chain(full_chain)))
    out.append(_condition("full-window", "full mode: the window is not empty and lies inside the panorama",
                          h["fullStartX"] < h["fullEndX"] <= h["mapWidth"],
                          f"columns {_range(h['fullStartX'], h['fullEndX'])} of {h['mapWidth']}"))
    out.append(_condition("crop-order", "cropped mode: the rectangle's columns enclose both blend zones, in order",
                          _ordered(crop_chain), _chain(crop_chain)))
    out.append(_condition("crop-window",
                          "cropped mode: the rectangle is not empty and lies inside the panorama's columns",
                          h["cropStartX"] < h["cropEndX"] and h["cropStartY"] < h["cropEndY"]
                          and h["cropEndX"] <= h["mapWidth"],
                          f"columns {_range(h['cropStartX'], h['cropEndX'])}, "
                          f"rows {_range(h['cropStartY'], h['cropEndY'])}"))
    out.append(_condition("crop-end-y", "cropped mode: cropEndY does not pass the last row",
                          h["cropEndY"] <= h["mapHeight"], f"cropEndY {h['cropEndY']}, mapHeight {h['mapHeight']}"))
    out.append(_condition("crop-start-y-even", "cropped mode: cropStartY is even (row pairs share chroma)",
                          h["cropStartY"] % 2 == 0, f"cropStartY {h['cropStartY']}"))
    out.append(_multiples_of_4("blend-multiple-of-4", "the blend bounds are multiples of 4", blend))
    out.append(_multiples_of_4("full-multiple-of-4", "the full-mode columns are multiples of 4",
                               [("fullStartX", h["fullStartX"]), ("fullEndX", h["fullEndX"])]))
    out.append(_multiples_of_4("crop-multiple-of-4", "the cropped rectangle's columns are multiples of 4",
                               [("cropStartX", h["cropStartX"]), ("cropEndX", h["cropEndX"])]))
    out.append(_condition("blend-in-centre", "both blend zones lie inside the centre frame, columns W to 2W",
                          width <= h["leftBlendStart"] and h["rightBlendEnd"] <= 2 * width,
                          f"W {width}, leftBlendStart {h['leftBlendStart']}, rightBlendEnd {h['rightBlendEnd']}, "
                          f"2W {2 * width}"))

    # Entries: the 2 x 2 neighbourhood of every valid entry inside the side
    # frame, weights within 256ths.
    valid_index = _np.flatnonzero(table[:, 4] != 0) if len(table) else _np.zeros(0, dtype=_np.int64)
    valid = table[valid_index]
    outside = _np.flatnonzero((valid[:, 0].astype(_np.int64) + 2 > width) | (valid[:, 1].astype(_np.int64) + 2 > height))
    heavy = _np.flatnonzero((valid[:, 2] > 256) | (valid[:, 3] > 256))

    def where(i: int) -> str:
        index = int(valid_index[i])
        return (f"({index % h['mapWidth']}, {index // h['mapWidth']})" if h["mapWidth"] else "(0, 0)")

    first_outside = ""
    if len(outside):
        e = valid[outside[0]]
        first_outside = f"; first at {where(int(outside[0]))}: srcX {int(e[0])}, srcY {int(e[1])}"
    first_heavy = ""
    if len(heavy):
        e = valid[heavy[0]]
        first_heavy = f"; first at {where(int(heavy[0]))}: weightX {int(e[2])}, weightY {int(e[3])}"
    out.append(_condition("entries-inside",
                          "every valid entry samples inside the side frame: srcX <= W-2, srcY <= H-2",
                          len(outside) == 0, f"{len(outside)} of {len(valid)} valid entries outside{first_outside}"))
    out.append(_condition("weights", "every valid entry has weights of at most 256", len(heavy) == 0,
                          f"{len(heavy)} of {len(valid)} valid entries heavier{first_heavy}"))

    library_code = _load_code(path)
    out.append(_condition("library", "the library loads the file (Zelvo_InitCombineParam)", library_code == 0,
                          _words(library_code)))

    broken = sum(1 for c in out if not c["holds"])
    return {
        "file": shown,
        "fileSize": file_size,
        "expectedSize": expected_bytes,
        "sizeMatches": file_size == expected_bytes,
        "header": h,
        "camera": {"width": width, "height": height},
        "modes": {"full": _window(h, table, "full", h["fullStartX"], h["fullEndX"], 0, h["mapHeight"]),
                  "cropped": _window(h, table, "cropped", h["cropStartX"], h["cropEndX"], h["cropStartY"],
                                     h["cropEndY"])},
        "conditions": out,
        "library": {"code": library_code, "text": result_text(library_code)},
        "broken": broken,
        "ok": broken == 0,
    }
