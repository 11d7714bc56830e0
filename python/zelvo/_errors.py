"""The exceptions of the zelvo package: one class per library result code."""

from __future__ import annotations


class Error(Exception):
    """A zelvo library call returned a non-zero result code.

    `code` is the code, `text` the library's words for it
    (Zelvo_ResultText); str(error) says which call failed and why.
    """

    code: int = -1
    text: str = ""


class NoBufferError(Error):
    """Result code 1: no version buffer was given."""
    code = 1


class FileError(Error, OSError):
    """Result code 2: a file cannot be opened or created, or its directory cannot be created."""
    code = 2


class OutOfMemoryError(Error, MemoryError):
    """Result code 3: memory cannot be allocated."""
    code = 3


class SingularError(Error):
    """Result code 4: the point pairs of a side give a singular system."""
    code = 4


class CoverageError(Error):
    """Result code 5: the transformed side images do not reach the edges of the centre image."""
    code = 5


class ArgumentError(Error, ValueError):
    """Result code 6: an argument is missing, inconsistent or out of range."""
    code = 6


class LoadError(Error):
    """Result code 7: the config file is damaged (header or table incomplete or invalid)."""
    code = 7


class UpdateReadError(Error):
    """Result code 8: the crop update did not read the header or the table completely."""
    code = 8


class UpdateWriteError(Error):
    """Result code 9: the crop update did not write the file completely."""
    code = 9


_BY_CODE = {cls.code: cls for cls in (NoBufferError, FileError, OutOfMemoryError, SingularError, CoverageError,
                                      ArgumentError, LoadError, UpdateReadError, UpdateWriteError)}


def _from_code(code: int, text: str, message: str) -> Error:
    """The exception for a result code: its class, or Error for a code without one."""
    error = _BY_CODE.get(code, Error)(message)
    error.code = code
    error.text = text
    return error
