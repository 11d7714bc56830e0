"""Stitching recorded rigs on a Dask cluster, a local one by default.

    python3 -m zelvo.batch MANIFEST [--scheduler ADDRESS | --workers N] [--chunk-frames K] -o OUTDIR

load_manifest  the manifest's recordings, one job each (ManifestError: one line)
run            stitch them on a distributed.Client; a report per recording
stitch_recording  one recording in this process, without Dask
"""

from ._batch import (DEFAULT_CHUNK_FRAMES, ManifestError, Progress, RecordingError, load_manifest, main, run,
                     stitch_recording)

__all__ = ["DEFAULT_CHUNK_FRAMES", "ManifestError", "Progress", "RecordingError", "load_manifest", "main", "run",
           "stitch_recording"]

if __name__ == "__main__":
    import sys
    sys.exit(main())
