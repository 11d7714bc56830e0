#!/usr/bin/env python3
"""Turns a Google Benchmark JSON file of zelvo_bench (run with repetitions)
into the Markdown tables of docs/PERFORMANCE.md: medians, and the ratios
taken within the run.

    scripts/bench_table.py build/bench/bench.json
"""
import json
import sys

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        # With repetitions, the medians (they come after the single runs);
        # without, the single runs.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        name = name.replace("/real_time", "")
        out[name] = b["real_time"] * UNIT_MS[b.get("time_unit", "ns")]
        # Wide/InCache/<set>: the time a frame would take at the band's pace.
        if "frame" in b:
            out[name + "#frame"] = b["frame"] * 1e3
    return data.get("context", {}), out


def fmt(ms):
    if ms is None:
        return "-"
    if ms >= 100:
        return "%.0f" % ms
    if ms >= 10:
        return "%.1f" % ms
    if ms >= 1:
        return "%.2f" % ms
    return "%.3f" % ms


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else "%.2f" % (a / b)


def main(path):
    context, m = medians(path)
    print("Run: %s, %s CPUs at %s MHz (as Google Benchmark reports them), %s" % (
        context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
        context.get("library_build_type", "")))
    print()
    if any(k.startswith("Compose/") for k in m):
        composition_table(m)
    image_table(m)
    bands_tables(m)
    wide_tables(m)


def composition_table(m):
    # The vector sets this machine ran (x86: sse2, avx2, and vbmi where the
    # processor has it; 64-bit ARM: neon), so that each prints its columns.
    vectors = [v for v in ("sse2", "avx2", "vbmi", "neon") if any(k.startswith("Compose/%s/" % v) for k in m)]
    if not vectors:
        vectors = ["sse2", "avx2"]
    print("Composition on one thread, medians in ms:")
    print()
    print("| cameras | window | plain | portable | " + " | ".join(vectors) + " | zelvo | zelvo on the entries "
          "| OpenCV, 1 thread | OpenCV, all threads | memory bound | OpenCV 1 thread / zelvo | zelvo / memory bound "
          "| entries / zelvo | plain / zelvo |")
    print("|" + "---|" * (13 + len(vectors)))
    for size in ("640x480", "1280x720", "1920x1080", "3840x2160"):
        for mode in ("full", "crop"):
            get = lambda name: m.get(name % (size, mode))
            zelvo = get("Compose/exported/%s/%s")
            entries = get("Compose/entries/%s/%s")
            cv1 = get("OpenCV/1/%s/%s")
            mem = get("MemoryBound/%s/%s")
            plain = get("Compose/plain/%s/%s")
            if zelvo is None and plain is None and mem is None:
                continue
            cells = [size, mode, fmt(plain), fmt(get("Compose/portable/%s/%s"))]
            cells += [fmt(get("Compose/" + v + "/%s/%s")) for v in vectors]
            cells += ["**%s**" % fmt(zelvo), fmt(entries), fmt(cv1), fmt(get("OpenCV/all/%s/%s")), fmt(mem),
                      "**%s**" % ratio(cv1, zelvo), "**%s**" % ratio(zelvo, mem), ratio(entries, zelvo),
                      ratio(plain, zelvo)]
            print("| " + " | ".join(cells) + " |")
    print()


def image_table(m):
    # Zelvo_ComposeImage on frames as hosts get them, against the packed
    # path (Zelvo_GetCombineImage) and the host's copy-compose-convert.
    size = "1920x1080"
    if not any(k.startswith("Image/") for k in m):
        return
    print("Frames as hosts get them, %s cameras, one thread, medians in ms:" % size)
    print()
    print("| window | Zelvo_GetCombineImage, packed I420 | packed I420 | padded I420 | padded NV12 "
          "| bottom-up NV12 | host: copy in, compose, convert out (NV12) "
          "| padded I420 / packed path | padded NV12 / packed path | bottom-up NV12 / packed path "
          "| host way / padded NV12 |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for mode in ("full", "crop"):
        packed = m.get("Compose/exported/%s/%s" % (size, mode))
        image = lambda layout: m.get("Image/%s/%s/%s" % (layout, size, mode))
        host = image("host-copy-convert-nv12")
        print("| %s | %s | %s | %s | %s | %s | %s | **%s** | **%s** | **%s** | **%s** |" % (
            mode, fmt(packed), fmt(image("packed-i420")), fmt(image("padded-i420")), fmt(image("padded-nv12")),
            fmt(image("bottom-up-nv12")), fmt(host), ratio(image("padded-i420"), packed),
            ratio(image("padded-nv12"), packed), ratio(image("bottom-up-nv12"), packed),
            ratio(host, image("padded-nv12"))))
    print()


def bands_tables(m):
    bands = sorted((int(k.rsplit(":", 1)[1]), v) for k, v in m.items() if k.startswith("Bands/"))
    bound = {int(k.rsplit(":", 1)[1]): v for k, v in m.items() if k.startswith("MemoryBoundBands/")}
    if bands:
        one = dict(bands).get(1)
        print("Banded composition, 1920x1080 cameras, full window, medians in ms:")
        print()
        print("| threads | zelvo bands | speed-up | speed-up / threads | memory bound on as many threads "
              "| zelvo / memory bound | OpenCV, all threads / zelvo |")
        print("|---|---|---|---|---|---|---|")
        cv_all = m.get("OpenCV/all/1920x1080/full")
        for t, v in bands:
            speed = one / v if one else None
            print("| %d | %s | %s | %s | %s | %s | %s |" % (
                t, fmt(v), "-" if speed is None else "%.2f" % speed, "-" if speed is None else "%.2f" % (speed / t),
                fmt(bound.get(t)), ratio(v, bound.get(t)), ratio(cv_all, v)))
        print()
    loads = [size for size in ("1920x1080", "3840x2160") if m.get("Load/init/" + size) is not None]
    if loads:
        print("Loading a config file, medians in ms:")
        print()
        print("| cameras | reading the file | Zelvo_InitCombineParam | of it the ready form | init / reading |")
        print("|---|---|---|---|---|")
        for size in loads:
            read, init = m.get("Load/read-file/" + size), m.get("Load/init/" + size)
            print("| %s | %s | %s | %s | %s |" % (size, fmt(read), fmt(init), fmt(m.get("Load/ready-form/" + size)),
                                                ratio(init, read)))
        print()
    steps = ["Solver", "MapGeneration", "RectangleSearch", "FileWrite", "CreateConfigFile", "MarkPoint"]
    calib = sorted(((k, v) for k, v in m.items() if k.startswith("Calibrate/")),
                   key=lambda kv: steps.index(kv[0].split("/")[1]) if kv[0].split("/")[1] in steps else len(steps))
    if calib:
        print("Calibration, 1920x1080 cameras, medians:")
        print()
        print("| step | time |")
        print("|---|---|")
        for k, v in calib:
            step = k.split("/")[1]
            print("| %s | %s |" % (step, ("%.0f us" % (v * 1e3)) if v < 1 else ("%s ms" % fmt(v))))
        print()

    exact = m.get("Enhance/exact/1920x1080/full")
    works = ("measure", "compose-exposure", "compose-chroma", "compose-fill", "compose", "measure+compose")
    if exact is not None:
        print("Enhanced mode, 1920x1080 cameras, full mode, one thread, medians (docs/QUALITY.md; the goal is "
              "measure+compose within 1.2x of exact):")
        print()
        print("| work | time | against exact |")
        print("|---|---|---|")
        print("| exact | %s ms | 1.00 |" % fmt(exact))
        for work in works:
            t = m.get("Enhance/%s/1920x1080/full" % work)
            if t is not None:
                print("| %s | %s ms | %s |" % (work, fmt(t), ratio(t, exact)))
        print()


def wide_tables(m):
    exported = m.get("Wide/Compose/exported")
    if exported is None:
        return
    sets = [v for v in ("plain", "portable", "sse2", "avx2", "vbmi", "neon") if "Wide/Compose/" + v in m]
    bound = m.get("Wide/MemoryBound/ready")
    entries_bound = m.get("Wide/MemoryBound/entries")
    cv1 = m.get("Wide/OpenCV/1")
    print("Wide rig, three 1920x1080 cameras, cylindrical output 5760x1080, one thread, medians in ms:")
    print()
    print("| " + " | ".join(sets) + " | zelvo | zelvo on the entries | memory bound (ready form) "
          "| memory bound (entries) | OpenCV, 1 thread | OpenCV, all threads | zelvo / bound | OpenCV 1 thread / zelvo |")
    print("|" + "---|" * (len(sets) + 8))
    cells = [fmt(m.get("Wide/Compose/" + v)) for v in sets]
    cells += ["**%s**" % fmt(exported), fmt(m.get("Wide/Compose/entries")), fmt(bound), fmt(entries_bound), fmt(cv1),
              fmt(m.get("Wide/OpenCV/all")), "**%s**" % ratio(exported, bound), "**%s**" % ratio(cv1, exported)]
    print("| " + " | ".join(cells) + " |")
    print()
    threads = sorted(int(k.split(":")[1]) for k in m if k.startswith("Wide/Bands/threads:"))
    if threads:
        cv_all = m.get("Wide/OpenCV/all")
        one = m.get("Wide/Bands/threads:1")
        print("Wide rig in bands on host threads, medians in ms:")
        print()
        print("| threads | zelvo bands | speed-up | memory bound on as many threads | zelvo / bound "
              "| OpenCV, all threads / zelvo |")
        print("|---|---|---|---|---|---|")
        for t in threads:
            b = m.get("Wide/Bands/threads:%d" % t)
            mb = m.get("Wide/MemoryBoundBands/threads:%d" % t)
            print("| %d | %s | %s | %s | %s | %s |" % (t, fmt(b), ratio(one, b), fmt(mb), ratio(b, mb), ratio(cv_all, b)))
        print()
    cached = [(v, m.get("Wide/InCache/%s#frame" % v)) for v in ("plain", "portable", "sse2", "avx2", "vbmi", "neon")]
    cached = [(v, t) for v, t in cached if t is not None]
    if cached:
        print("Wide rig, one 16-row band over and over (steps and frames' rows in the caches), as a frame's time in ms: "
              + ", ".join("%s %s" % (v, fmt(t)) for v, t in cached))
        print()
    print("Wide rig file: Zelvo_CreateRig %s ms, Zelvo_InitCombineParam (and release) %s ms, of it the ready form %s ms"
          % (fmt(m.get("Wide/CreateRig")), fmt(m.get("Wide/Load")), fmt(m.get("Wide/ReadyForm"))))
    print()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench.json")
