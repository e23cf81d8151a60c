#!/usr/bin/env python3
"""Times map_shift against cp and the usual alternatives, side by side.

Every size has three shapes (square, wide W x 2, tall 2 x H) over the same
deterministic pseudo-random bytes, cached in bench/data/. The tools run in
alternation, several repetitions each; every peer's output is compared with
map_shift's byte for byte. The table gives medians, ratios to cp in the same
run, and peak RSS as a multiple of the map's size.
"""
import argparse
import hashlib
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# bytes -> (square width, height)
SQUARE = {1 * MIB: (512, 1024), 64 * MIB: (4096, 8192), 1024 * MIB: (16384, 32768)}

# Targets: the largest ratio to cp allowed, by size and shape.
TARGETS = {
    (64 * MIB, "square"): 2.5,
    (64 * MIB, "wide"): 2.5,
    (64 * MIB, "tall"): 3.0,
    (1024 * MIB, "square"): 3.5,
    (1024 * MIB, "wide"): 3.5,
    (1024 * MIB, "tall"): 3.5,
}
RSS_SLACK = 8 * MIB


def parse_size(text):
    units = {"K": 1 << 10, "M": MIB, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1].upper() in units else int(text)


def label(size):
    return f"{size >> 30} GiB" if size >= 1 << 30 else f"{size >> 20} MiB"


def shapes(size):
    cells = size // 2
    width, height = SQUARE.get(size, (0, 0))
    if width == 0:
        width = 1 << ((cells.bit_length() - 1) // 2)
        height = cells // width
    return [("square", width, height), ("wide", cells // 2, 2), ("tall", 2, cells // 2)]


def shifts(width, height):
    """Shifts that wrap both ways: one positive, one negative."""
    return max(1, width // 3), -max(1, height // 3)


def map_file(data_dir, size):
    path = os.path.join(data_dir, f"map-{label(size).replace(' ', '')}.bin")
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    rng = random.Random(size)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(rng.randbytes(n))
            left -= n
    os.replace(tmp, path)
    return path


def find_imagemagick():
    for exe in ("/usr/bin/convert", shutil.which("convert")):
        if not exe:
            continue
        try:
            out = subprocess.run([exe, "-version"], capture_output=True, text=True, timeout=20).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        if out.startswith("Version: ImageMagick"):
            return exe
    return None


def have_numpy():
    return subprocess.run([sys.executable, "-c", "import numpy"], capture_output=True).returncode == 0


def commands(tools, src, out_dir, width, height, sx, sy):
    """Each tool's command line, and the output file it writes."""
    def out(name):
        return os.path.join(out_dir, f"out-{name}.map")

    cmds = {
        "map_shift": [tools["map_shift"], src, str(width), str(height), str(sx), str(sy), out("map_shift")],
        "cp": ["cp", src, out("cp")],
    }
    if "numpy" in tools:
        cmds["numpy"] = [sys.executable, os.path.join(HERE, "numpy_roll.py"), src, str(width),
                         str(height), str(sx), str(sy), out("numpy")]
    if "magick" in tools:
        cmds["magick"] = [tools["magick"], "-size", f"{width}x{height}", "-depth", "16", "-endian", "MSB",
                          f"gray:{src}", "-roll", f"{-sx:+d}{-sy:+d}", f"gray:{out('magick')}"]
    return {name: (cmd, out(name)) for name, cmd in cmds.items()}


# A child forked from this interpreter starts with the interpreter's peak
# RSS on its books; GNU time forks from a small process, so its figure is
# the tool's own. Without it, peak RSS is not reported.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_once(cmd, dst, rss_file):
    """Wall time in seconds, peak RSS in bytes (0 if unknown) and exit status of one run."""
    if os.path.exists(dst):
        os.remove(dst)
    # No run pays for the writeback of the one before it.
    os.sync()
    if GNU_TIME:
        cmd = [GNU_TIME, "-f", "%M", "-o", rss_file] + cmd
    start = time.perf_counter()
    code = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    rss = 0
    if GNU_TIME:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, code


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            h.update(chunk)
    return h.hexdigest()


def bench_shape(tools, src, out_dir, size, shape, width, height, reps):
    sx, sy = shifts(width, height)
    ours = None
    cmds = commands(tools, src, out_dir, width, height, sx, sy)
    results = {name: {"times": [], "rss": 0, "status": "ok"} for name in cmds}
    for rep in range(reps):
        for name, (cmd, dst) in cmds.items():
            r = results[name]
            if r["status"] != "ok":
                continue
            elapsed, rss, code = run_once(cmd, dst, os.path.join(out_dir, "rss"))
            if code != 0:
                r["status"] = f"failed ({code})"
                continue
            r["times"].append(elapsed)
            r["rss"] = max(r["rss"], rss)
            if rep == 0 and name != "cp":
                h = digest(dst)
                if name == "map_shift":
                    ours = h
                elif h != ours:
                    r["status"] = "WRONG OUTPUT"
            os.remove(dst)
    return sx, sy, results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the map_shift binary")
    ap.add_argument("--sizes", default="1M,64M,1G", help="map sizes, comma-separated (default %(default)s)")
    ap.add_argument("--reps", type=int, default=5, help="repetitions of each tool (default %(default)s)")
    ap.add_argument("--data", default=os.path.join(HERE, "data"), help="cache of generated maps")
    ap.add_argument("--no-peers", action="store_true", help="time map_shift and cp only")
    args = ap.parse_args()

    tools = {"map_shift": os.path.abspath(args.tool)}
    if not args.no_peers:
        if have_numpy():
            tools["numpy"] = sys.executable
        magick = find_imagemagick()
        if magick:
            tools["magick"] = magick
    os.makedirs(args.data, exist_ok=True)
    out_dir = os.path.join(args.data, "out")
    os.makedirs(out_dir, exist_ok=True)

    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"machine: {cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")
    print(f"peers: {', '.join(t for t in tools if t != 'map_shift') or 'none'} (and cp); "
          f"{args.reps} alternating repetitions, medians\n")
    print(f"| map | shape | W x H | shift | tool | median s | x cp | peak RSS / map | status |")
    print(f"|---|---|---|---|---|---|---|---|---|")

    misses = []
    for size in (parse_size(s) for s in args.sizes.split(",")):
        src = map_file(args.data, size)
        for shape, width, height in shapes(size):
            sx, sy, results = bench_shape(tools, src, out_dir, size, shape, width, height, args.reps)
            cp_median = statistics.median(results["cp"]["times"])
            for name, r in results.items():
                if r["times"]:
                    median = statistics.median(r["times"])
                    ratio = f"{median / cp_median:.2f}"
                    rss = f"{r['rss'] / size:.2f}" if r["rss"] else "n/a"
                    median_text = f"{median:.3f}"
                else:
                    median_text = ratio = rss = "-"
                print(f"| {label(size)} | {shape} | {width} x {height} | {sx:+d} {sy:+d} | {name} | "
                      f"{median_text} | {ratio} | {rss} | {r['status']} |", flush=True)
                if r["status"] == "WRONG OUTPUT":
                    misses.append(f"{label(size)} {shape}: {name}'s output differs from map_shift's")
            ours = results["map_shift"]
            if ours["status"] != "ok":
                misses.append(f"{label(size)} {shape}: map_shift {ours['status']}")
                continue
            median = statistics.median(ours["times"])
            limit = TARGETS.get((size, shape))
            if limit is not None and median / cp_median > limit:
                misses.append(f"{label(size)} {shape}: {median / cp_median:.2f} x cp, target {limit}")
            if ours["rss"] > 2 * size + RSS_SLACK:
                misses.append(f"{label(size)} {shape}: peak RSS {ours['rss'] / size:.2f} x map")
            for peer in ("numpy", "magick"):
                if peer in results and results[peer]["times"] and statistics.median(results[peer]["times"]) <= median:
                    misses.append(f"{label(size)} {shape}: {peer} is as fast as map_shift")
    print()
    if misses:
        print("targets missed:")
        for m in misses:
            print(f"  {m}")
        return 1
    print("all targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
