#!/usr/bin/python3
"""The before/after pictures of docs/QUALITY.md and the README.

Runs `zelvo demo` in a scratch directory, then halves its two exposure
panoramas (side views of their own exposure and white balance, stitched by
the exact rules and in the enhanced mode) into docs/images/enhance-exact.png
and docs/images/enhance-enhanced.png, and prints the demo's figures.

    scripts/quality_pictures.py [path/to/zelvo]    (default build/plain/tools/zelvo)

Needs OpenCV's Python module (python3-opencv, scripts/packages/python.txt).
"""
import os
import subprocess
import sys
import tempfile

import cv2

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "plain", "tools", "zelvo")
images = os.path.join(root, "docs", "images")

with tempfile.TemporaryDirectory(prefix="zelvo-quality-") as scratch:
    run = subprocess.run([tool, "demo", "-o", scratch], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"zelvo demo failed: {run.stderr.strip()}")
    lines = run.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("exposure"))
    print("\n".join(lines[start:start + 10]))
    for name in ("exact", "enhanced"):
        picture = cv2.imread(os.path.join(scratch, f"exposure-{name}.png"), cv2.IMREAD_COLOR)
        half = cv2.resize(picture, (picture.shape[1] // 2, picture.shape[0] // 2), interpolation=cv2.INTER_AREA)
        target = os.path.join(images, f"enhance-{name}.png")
        cv2.imwrite(target, half, [cv2.IMWRITE_PNG_COMPRESSION, 9])
        print(f"wrote {os.path.relpath(target, root)}: {half.shape[1]} x {half.shape[0]}")
