"""zelvo.Rig's properties and life cycle, version(), and the docstrings that
help() shows."""

import gc
import pathlib
import pydoc
import struct

import pytest

import zelvo
from conftest import HEADER_FIELDS, header_for


def test_version_is_the_library_text():
    assert zelvo.version() == "QXTRV200R002B03D022SP18"


def test_properties_follow_the_header(random_config):
    header = header_for(32, 16, cropStartX=12, cropEndX=84, cropStartY=4, cropEndY=12)
    path = random_config(32, 16, **{k: header[k] for k in ("cropStartX", "cropEndX", "cropStartY", "cropEndY")})
    stored = dict(zip(HEADER_FIELDS, struct.unpack("<12H", pathlib.Path(path).read_bytes()[:24])))
    with zelvo.Rig(pathlib.Path(path)) as rig:
        assert rig.header == stored and list(rig.header) == list(HEADER_FIELDS)
        assert rig.camera_size == (32, 16)
        assert rig.show_mode == "full" and rig.size == (header["fullEndX"] - header["fullStartX"], 16)
        rig.show_mode = "cropped"
        assert rig.show_mode == "cropped" and rig.size == (72, 8)
        with pytest.raises(ValueError, match='"full" or "cropped", given "wide"'):
            rig.show_mode = "wide"
        assert rig.show_mode == "cropped"
        assert "cropped 72x8" in repr(rig)
    with zelvo.Rig(path.encode(), show_mode="cropped") as rig:
        assert rig.size == (72, 8)


def test_close_and_context_manager(random_config):
    path = random_config()
    rig = zelvo.Rig(path)
    with rig as entered:
        assert entered is rig and not rig.closed
    assert rig.closed and "closed" in repr(rig)
    rig.close()  # again: nothing happens
    for use in (lambda: rig.size, lambda: setattr(rig, "show_mode", "full"),
                lambda: rig.compose(None, None, None)):
        with pytest.raises(ValueError, match="closed"):
            use()
    # What is left of a closed rig still answers.
    assert rig.camera_size == (32, 16) and rig.header["mapWidth"] == 96


def test_rigs_go_away_with_their_last_reference(random_config):
    path = random_config()
    for _ in range(50):
        zelvo.Rig(path)
    gc.collect()
    with pytest.raises(TypeError):
        zelvo.Rig(path, "full", 3)


def test_help_explains_each_call():
    text = pydoc.render_doc(zelvo.Rig, renderer=pydoc.plaintext)
    for words in ("compose(left, centre, right", "GIL", "(H*3//2, W)", "threads", "nv12", "close()",
                  "show_mode", "camera_size", "header", "context manager", "enhance", "measure_exposure(left",
                  "corrections", "reload(path)", "time_constant", "frame_interval", "background", "os.fork()"):
        assert words in text, words
    for function in (zelvo.calibrate, zelvo.update_crop, zelvo.info, zelvo.version, zelvo.result_text):
        assert function.__doc__ and len(function.__doc__) > 40, function.__name__
    assert zelvo.Error.__doc__ and zelvo.LoadError.__doc__


def test_stubs_cover_the_public_names():
    package = pathlib.Path(zelvo.__file__).parent
    assert (package / "py.typed").exists()
    stub = (package / "__init__.pyi").read_text()
    for name in zelvo.__all__:
        assert name in stub, name
    for member in ("def compose", "def close", "show_mode", "def size", "def camera_size", "def header",
                   "def __enter__", "def __exit__", "def enhance", "def measure_exposure", "def corrections",
                   "def reload", "def path", "def time_constant", "def frame_interval", "def background"):
        assert member in stub, member
