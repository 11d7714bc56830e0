"""A host in another language finds Zelvo_ResultText by name in the shared
library and gets the words for each result code.

    python3 result_text_ctypes.py LIBZELVO.so
"""
import ctypes
import sys


def main(path):
    library = ctypes.CDLL(path)
    result_text = library.Zelvo_ResultText
    result_text.restype = ctypes.c_char_p
    result_text.argtypes = [ctypes.c_int]
    version = ctypes.create_string_buffer(40)
    library.Zelvo_Get_Ver.restype = ctypes.c_uint8
    failures = []
    if library.Zelvo_Get_Ver(version) != 0 or library.Zelvo_Get_Ver(None) != 1:
        failures.append("Zelvo_Get_Ver through ctypes")
    # Each code's words, as a host would show them beside a failed call.
    expected = {
        0: b"success",
        1: b"no version buffer was given",
        5: b"the transformed side images do not reach the edges of the centre image",
        6: b"an argument is missing, inconsistent or out of range",
        10: b"unknown result code",
        -1: b"unknown result code",
    }
    for code, words in expected.items():
        got = result_text(code)
        if got != words:
            failures.append("Zelvo_ResultText(%d) = %r" % (code, got))
    texts = [result_text(code) for code in range(10)]
    if len(set(texts)) != 10 or any(not text or text == b"unknown result code" for text in texts):
        failures.append("codes 0..9 do not each have their own words: %r" % texts)
    for failure in failures:
        print("FAIL: " + failure)
    print("Zelvo_ResultText through ctypes: %s" % ("ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
