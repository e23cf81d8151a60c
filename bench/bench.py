#!/usr/bin/env python3
"""Times map_shift against cp and the usual alternatives, side by side.

For every map size there are five shapes over the same deterministic
pseudo-random bytes, cached in bench/data/: square (W x 2W), wide (2 rows),
rows only (the square map with SHIFT_X = 0), tall (2 columns) and narrow
(13 columns). Each tool runs under a small forking launcher that reports
wall time and the child's own peak RSS; the tools take turns, in an order
that rotates from one repetition to the next, with os.sync() before every
run. Every output is compared byte for byte with a reference: the first,
untimed, run of map_shift from the file, itself checked once against numpy's
roll where numpy is installed. Medians, ratios to cp of the same file in the
same run, and the targets that were missed are printed and written to
bench/results.md, bench/chart.png and the table in bench/README.md.
"""
import argparse
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30

# bytes -> (width, height) of the square shape; other sizes take the nearest power of two.
SQUARE = {1 * MIB: (512, 1024), 64 * MIB: (4096, 8192), 1 * GIB: (16384, 32768)}
NARROW_WIDTH = 13
SHAPES = ("square", "wide", "rows only", "tall", "narrow")

# Largest ratio to cp allowed for map_shift from a file, by size class and shape.
RATIO_TARGETS = {
    64 * MIB: {"square": 1.25, "wide": 1.25, "rows only": 1.25, "tall": 1.4, "narrow": 1.6},
    1 * GIB: {"square": 1.3, "wide": 1.3, "rows only": 1.3, "tall": 1.4, "narrow": 1.6},
}
RSS_TARGET = 16 * MIB
# Peers that must be slower than map_shift from a file wherever they run.
PEERS = ("numpy roll", "ImageMagick -roll", "tail+head")

FILE_ENGINE = "map_shift (file)"
PIPE_ENGINE = "map_shift (pipe)"
TOOLS = (FILE_ENGINE, PIPE_ENGINE, "cp", "read/write loop", "numpy roll", "ImageMagick -roll", "tail+head")
# ImageMagick's own words when its resource limits stop it.
MAGICK_REFUSAL = re.compile(r"exceeds limit|resources exhausted|too large", re.IGNORECASE)


def parse_size(text):
    units = {"K": KIB, "M": MIB, "G": GIB}
    unit = text[-1].upper()
    return int(text[:-1]) * units[unit] if unit in units else int(text)


def label(size):
    if size >= GIB and size % GIB == 0:
        return f"{size // GIB} GiB"
    if size >= MIB and size % MIB == 0:
        return f"{size // MIB} MiB"
    return f"{size / MIB:.1f} MiB"


def target_class(size):
    """The row of the targets table that applies to a map of this size, if any."""
    if size >= 1 * GIB:
        return 1 * GIB
    if size >= 64 * MIB:
        return 64 * MIB
    return None


def square_dims(size):
    if size in SQUARE:
        return SQUARE[size]
    cells = size // 2
    width = 1 << ((cells.bit_length() - 1) // 2)
    return width, cells // width


def shapes(size):
    """(shape, width, height, shift_x, shift_y) for each shape of a map of this size."""
    cells = size // 2
    sw, sh = square_dims(size)
    out = []
    for shape, w, h in (("square", sw, sh), ("wide", cells // 2, 2), ("rows only", sw, sh), ("tall", 2, cells // 2),
                        ("narrow", NARROW_WIDTH, cells // NARROW_WIDTH)):
        # Shifts that wrap both ways: positive along X, negative along Y.
        sx = 0 if shape == "rows only" else max(1, w // 3)
        out.append((shape, w, h, sx, -max(1, h // 3)))
    return out


def generate(path, size, seed):
    """A file of pseudo-random bytes, the same on every run; kept between runs."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    rng = random.Random(seed)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(rng.randbytes(n))
            left -= n
    os.replace(tmp, path)
    return path


def prefix_copy(src, path, size):
    """The first size bytes of src, as a file of its own."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    tmp = path + ".part"
    with open(src, "rb") as f, open(tmp, "wb") as g:
        left = size
        while left:
            chunk = f.read(min(left, 16 * MIB))
            g.write(chunk)
            left -= len(chunk)
    os.replace(tmp, path)
    return path


def same_bytes(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        while True:
            x = f.read(16 * MIB)
            y = g.read(16 * MIB)
            if x != y:
                return False
            if not x:
                return True


def find_imagemagick():
    """Debian's convert; the stand-in in /usr/local/bin is not ImageMagick and is refused."""
    exe = "/usr/bin/convert"
    try:
        out = subprocess.run([exe, "-version"], capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return exe if out.startswith("Version: ImageMagick") else None


def have_numpy(python):
    return subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0


class Runner:
    def __init__(self, args):
        self.launch = os.path.join(args.bin, "launch")
        self.copy_loop = os.path.join(args.bin, "copy_loop")
        self.tool = os.path.abspath(args.tool)
        self.python = sys.executable
        self.numpy = have_numpy(self.python)
        self.magick = None if args.no_peers else find_imagemagick()
        self.magick_limits = magick_limits(self.magick) if self.magick else []
        self.out_dir = os.path.join(args.data, "out")
        os.makedirs(self.out_dir, exist_ok=True)
        self.err = os.path.join(self.out_dir, "stderr")

    def command_for(self, tool, src, w, h, sx, sy, dst):
        """(argv, launcher options) of one tool's run, or None where it does not apply."""
        numbers = [str(w), str(h), str(sx), str(sy)]
        if tool == FILE_ENGINE:
            return [self.tool, src, *numbers, dst], []
        if tool == PIPE_ENGINE:
            return [self.tool, "/dev/stdin", *numbers, dst], ["-p", src]
        if tool == "cp":
            return ["cp", src, dst], []
        if tool == "read/write loop":
            return [self.copy_loop, src, dst], []
        if tool == "numpy roll":
            if not self.numpy:
                return None
            return [self.python, os.path.join(HERE, "numpy_roll.py"), src, *numbers, dst], []
        if tool == "ImageMagick -roll":
            if not self.magick:
                return None
            # map_shift by (sx, sy) is ImageMagick's roll by (-sx, -sy).
            return [self.magick, "-size", f"{w}x{h}", "-depth", "16", "-endian", "MSB", f"gray:{src}",
                    "-roll", f"{-sx:+d}{-sy:+d}", f"gray:{dst}"], []
        if tool == "tail+head":
            if sx != 0:
                return None
            # Rows from SHIFT_Y mod H to the end, then the rows before it.
            split = 2 * w * (sy % h)
            script = 'tail -c +"$2" "$1" && head -c "$3" "$1"'
            return ["sh", "-c", script, "sh", src, str(split + 1), str(split)], ["-o", dst]
        raise ValueError(tool)

    def run(self, argv, options, dst, sync=True, extra=()):
        """Seconds, peak RSS in bytes and status ("ok", "exit N" or "signal N") of one run."""
        if dst and os.path.exists(dst):
            os.remove(dst)
        if sync:
            # No run pays for the writeback of the one before it.
            os.sync()
        cmd = [self.launch, "-e", self.err, *options, *extra, "--", *argv]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
        seconds, rss = float(out[0]), int(out[1]) * KIB
        status = "ok" if out[2:] == ["0"] else " ".join(out[2:]) if out[2] == "signal" else f"exit {out[2]}"
        return seconds, rss, status

    def stderr_text(self):
        with open(self.err, errors="replace") as f:
            return f.read().strip()


def magick_limits(exe):
    """ImageMagick's width, height and area limits as (name, text, cells), from -list resource."""
    out = subprocess.run([exe, "-list", "resource"], capture_output=True, text=True).stdout
    limits = []
    for name in ("Width", "Height", "Area"):
        m = re.search(rf"^\s*{name}:\s*(\d+)([KMGT]?)P", out, re.MULTILINE)
        if m:
            cells = int(m.group(1)) * 1000 ** "_KMGT".index(m.group(2) or "_")  # SI prefixes
            limits.append((name.lower(), m.group(1) + m.group(2) + "P", cells))
    return limits


def failure_status(runner, tool, status, w, h):
    """How a failed run is reported; ImageMagick stopped by its resource limits is "refused"."""
    if tool == "ImageMagick -roll":
        over = [f"{name} > {text}" for name, text, cells in runner.magick_limits
                if {"width": w, "height": h, "area": w * h}[name] > cells]
        if over or MAGICK_REFUSAL.search(runner.stderr_text()):
            return f"refused ({', '.join(over)})" if over else "refused"
    return f"failed ({status})"


def bench_shape(runner, size, src, shape, w, h, sx, sy, reps, tools):
    """Times every tool on one shape; returns {tool: {"times", "rss", "status"}} and notes."""
    ref = os.path.join(runner.out_dir, "reference.map")
    notes = []
    _, _, status = runner.run(*runner.command_for(FILE_ENGINE, src, w, h, sx, sy, ref), ref)
    have_ref = status == "ok"
    if not have_ref:
        notes.append(f"map_shift from the file failed ({status}): {runner.stderr_text()}")
    elif runner.numpy:
        # An independent check of the reference itself.
        check = os.path.join(runner.out_dir, "numpy-check.map")
        _, _, status = runner.run(*runner.command_for("numpy roll", src, w, h, sx, sy, check), check, sync=False)
        if status != "ok":
            notes.append(f"numpy check failed ({status}): {runner.stderr_text()}")
        elif not same_bytes(check, ref):
            notes.append("map_shift's output differs from numpy roll's")
        os.remove(check)

    results = {}
    commands = {}
    for tool in tools:
        dst = os.path.join(runner.out_dir, re.sub(r"\W+", "_", tool) + ".map")
        command = runner.command_for(tool, src, w, h, sx, sy, dst)
        if command is not None:
            commands[tool] = (command, dst)
            results[tool] = {"times": [], "rss": 0, "status": "ok"}
    order = list(commands)
    for rep in range(reps):
        k = rep % len(order)
        for tool in order[k:] + order[:k]:
            r = results[tool]
            if r["status"] != "ok":
                continue
            (argv, options), dst = commands[tool]
            seconds, rss, status = runner.run(argv, options, dst)
            if status != "ok":
                r["status"] = failure_status(runner, tool, status, w, h)
                continue
            r["times"].append(seconds)
            r["rss"] = max(r["rss"], rss)
            # Copies must equal the input; every shift must equal the reference.
            expected = src if tool in ("cp", "read/write loop") else ref if have_ref else None
            if expected and not same_bytes(dst, expected):
                r["status"] = "WRONG OUTPUT"
            os.remove(dst)
    if os.path.exists(ref):
        os.remove(ref)
    return results, notes


def evaluate(size, shape, results):
    """Targets missed on one shape, and a status note for map_shift's row."""
    misses = []
    ours = results.get(FILE_ENGINE)
    cp = results.get("cp")
    cls = target_class(size)
    if not ours or not ours["times"] or not cp or not cp["times"]:
        return misses
    median = statistics.median(ours["times"])
    ratio = median / statistics.median(cp["times"])
    where = f"{label(size)} {shape}"
    if cls is not None:
        limit = RATIO_TARGETS[cls][shape]
        if ratio > limit:
            misses.append(f"{where}: map_shift from a file at {ratio:.2f} x cp, target <= {limit}")
        if ours["rss"] > RSS_TARGET:
            misses.append(f"{where}: map_shift from a file peaks at {ours['rss'] / MIB:.1f} MiB RSS, "
                          f"target <= {RSS_TARGET // MIB} MiB")
        for peer in PEERS:
            r = results.get(peer)
            if r and r["times"] and statistics.median(r["times"]) <= median:
                misses.append(f"{where}: {peer} ({statistics.median(r['times']):.3f} s) is not slower than "
                              f"map_shift from a file ({median:.3f} s)")
    for tool, r in results.items():
        if r["status"] == "WRONG OUTPUT":
            misses.append(f"{where}: {tool}'s output is wrong")
        elif tool in (FILE_ENGINE, PIPE_ENGINE) and r["status"] != "ok":
            misses.append(f"{where}: {tool} {r['status']}")
    return misses


def table_rows(size, shape, w, h, sx, sy, results):
    cp_times = results.get("cp", {}).get("times")
    cp_median = statistics.median(cp_times) if cp_times else None
    cls = target_class(size)
    rows = []
    for tool, r in results.items():
        if r["times"]:
            median = statistics.median(r["times"])
            seconds = f"{median:.3f}"
            ratio = f"{median / cp_median:.2f}" if cp_median else "-"
            rss = f"{r['rss'] / MIB:.1f}"
        else:
            seconds = ratio = rss = "-"
        status = r["status"]
        if tool == FILE_ENGINE and status == "ok" and cls is not None and cp_median and r["times"]:
            limit = RATIO_TARGETS[cls][shape]
            over = []
            if median / cp_median > limit:
                over.append(f"x cp > {limit}")
            if r["rss"] > RSS_TARGET:
                over.append(f"RSS > {RSS_TARGET // MIB}")
            status = f"MISS ({', '.join(over)})" if over else "ok, target met"
        rows.append(f"| {label(size)} | {shape} | {w} x {h} | {sx:+d} {sy:+d} | {tool} | {seconds} | {ratio} | "
                    f"{rss} | {status} |")
    return rows


def memory_cgroup(limit):
    """A fresh memory control group below this process's own, limited to limit bytes.

    Returns (directory, description) or (None, reason)."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError as e:
        return None, str(e)
    name = f"map_shift_bench_{os.getpid()}"
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            base = "/sys/fs/cgroup/memory" + path.rstrip("/")
            d = os.path.join(base, name)
            try:
                os.mkdir(d)
                with open(os.path.join(d, "memory.limit_in_bytes"), "w") as f:
                    f.write(str(limit))
                swap = os.path.join(d, "memory.memsw.limit_in_bytes")
                if os.path.exists(swap):
                    with open(swap, "w") as f:
                        f.write(str(limit))
                return d, "cgroup v1 memory.limit_in_bytes (page cache counts against it)"
            except OSError as e:
                if os.path.isdir(d):
                    os.rmdir(d)
                return None, f"cgroup v1 at {base}: {e}"
    for hierarchy, controllers, path in lines:
        if hierarchy == "0" and controllers == "":
            for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                base = mount + path.rstrip("/")
                try:
                    with open(os.path.join(base, "cgroup.subtree_control")) as f:
                        if "memory" not in f.read().split():
                            continue
                    d = os.path.join(base, name)
                    os.mkdir(d)
                    with open(os.path.join(d, "memory.max"), "w") as f:
                        f.write(str(limit))
                    with open(os.path.join(d, "memory.swap.max"), "w") as f:
                        f.write("0")
                    return d, "cgroup v2 memory.max (page cache counts against it)"
                except OSError:
                    continue
    return None, "no writable memory control group"


def memory_limit_check(runner, args):
    """Shifts a map three times the size of a memory limit from a file, under that limit."""
    limit = parse_size(args.memory_limit)
    cells = 3 * limit // 2
    w = 1 << ((cells.bit_length() - 1) // 2)
    h = cells // w
    size = 2 * w * h
    src = generate(os.path.join(args.data, f"limit-{label(size).replace(' ', '')}.bin"), size, seed=size + 1)
    # numpy computes the reference outside the limit; without numpy, a rows-only shift by tail and head.
    sx = w // 3 if runner.numpy else 0
    sy = -(h // 3)
    ref = os.path.join(runner.out_dir, "limit-reference.map")
    _, _, status = runner.run(*runner.command_for("numpy roll" if runner.numpy else "tail+head", src, w, h, sx, sy, ref),
                              ref, sync=False)
    lines = [f"Map three times the limit: {label(size)}, {w} x {h}, shift {sx:+d} {sy:+d}, "
             f"memory limit {label(limit)}; reference by {'numpy roll' if runner.numpy else 'tail and head'}."]
    if status != "ok":
        return lines + [f"The reference failed ({status}); nothing checked."], ["memory limit: reference failed"]

    group, how = memory_cgroup(limit)
    if group:
        limiter = ["-g", group]
    else:
        # RLIMIT_AS bounds the address space rather than resident memory: a weaker stand-in.
        limiter = ["-a", str(limit)]
        how = f"RLIMIT_AS of {label(limit)} ({how})"
    lines.append(f"Limit set by {how}.")
    misses = []
    try:
        for tool in (FILE_ENGINE, PIPE_ENGINE):
            dst = os.path.join(runner.out_dir, "limit-out.map")
            argv, options = runner.command_for(tool, src, w, h, sx, sy, dst)
            seconds, rss, status = runner.run(argv, options, dst, extra=limiter)
            peak = ""
            if group and os.path.exists(os.path.join(group, "memory.max_usage_in_bytes")):
                with open(os.path.join(group, "memory.max_usage_in_bytes")) as f:
                    peak = f", control group's peak {int(f.read()) / MIB:.0f} MiB with page cache"
                with open(os.path.join(group, "memory.max_usage_in_bytes"), "w") as f:
                    f.write("0")
            if status == "ok":
                verdict = "correct output" if same_bytes(dst, ref) else "WRONG OUTPUT"
            else:
                verdict = f"{status}, {runner.stderr_text() or 'no message'}"
            lines.append(f"- {tool}: {verdict}; {seconds:.2f} s, peak RSS {rss / MIB:.1f} MiB{peak}.")
            if tool == FILE_ENGINE and verdict != "correct output":
                misses.append(f"memory limit: {tool} under {label(limit)}: {verdict}")
            if os.path.exists(dst):
                os.remove(dst)
    finally:
        if group:
            os.rmdir(group)
        os.remove(ref)
    return lines, misses


def read_baseline(path):
    """{(map, shape, tool): ratio to cp} from the table of an earlier results.md."""
    ratios = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 9:
                try:
                    ratios[(cells[0], cells[1], cells[4])] = float(cells[6])
                except ValueError:
                    pass
    return ratios


def baseline_lines(baseline, table):
    """The piped engine's ratio to cp now and in the earlier run, shape by shape."""
    lines = []
    for (size, shape), results in table.items():
        r, cp = results.get(PIPE_ENGINE), results.get("cp")
        old = baseline.get((label(size), shape, PIPE_ENGINE))
        if old and r and r["times"] and cp and cp["times"]:
            now = statistics.median(r["times"]) / statistics.median(cp["times"])
            lines.append(f"- {label(size)} {shape}: {now:.2f} x cp, was {old:.2f} ({now / old - 1:+.0%})")
    return lines


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return cpu


def filesystem(path):
    try:
        return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def chart(path, table, sizes):
    """Seconds against map size per tool, and the ratio to cp per shape for both engines."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "chart skipped: python3-matplotlib is not installed"

    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.2))
    for tool in TOOLS:
        shape = "rows only" if tool == "tail+head" else "square"
        points = [(size / MIB, statistics.median(r["times"])) for (size, sh), res in table.items()
                  for t, r in res.items() if t == tool and sh == shape and r["times"]]
        if points:
            xs, ys = zip(*sorted(points))
            name = f"{tool} (rows only)" if tool == "tail+head" else tool
            left.plot(xs, ys, marker="o", label=name)
    left.set_xscale("log")
    left.set_yscale("log")
    left.set_xlabel("map size, MiB")
    left.set_ylabel("median seconds")
    left.set_title("Square maps (tail+head: rows only)")
    left.grid(True, which="both", alpha=0.3)
    left.legend(fontsize=8)

    shown = [s for s in sizes if target_class(s)] or sizes
    bars = [(size, tool) for size in shown for tool in (FILE_ENGINE, PIPE_ENGINE)]
    width = 0.8 / len(bars)
    for i, (size, tool) in enumerate(bars):
        xs, ys = [], []
        for j, shape in enumerate(SHAPES):
            res = table.get((size, shape), {})
            r, cp = res.get(tool), res.get("cp")
            if r and r["times"] and cp and cp["times"]:
                xs.append(j - 0.4 + (i + 0.5) * width)
                ys.append(statistics.median(r["times"]) / statistics.median(cp["times"]))
        right.bar(xs, ys, width, label=f"{tool}, {label(size)}")
    # Each size's targets over that size's pair of bars.
    for k, size in enumerate(shown):
        cls = target_class(size)
        if cls:
            for j, shape in enumerate(SHAPES):
                x0 = j - 0.4 + 2 * k * width
                right.hlines(RATIO_TARGETS[cls][shape], x0, x0 + 2 * width, colors="black",
                             linestyles="dotted", linewidth=1.5)
    right.axhline(1.0, color="grey", linewidth=1)
    right.set_xticks(range(len(SHAPES)), SHAPES)
    right.set_ylabel("median time / cp's (dotted: targets)")
    right.set_title("Ratio to cp of the same file, by shape")
    right.grid(True, axis="y", alpha=0.3)
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return f"chart written to {os.path.relpath(path)}"


def update_readme(path, text):
    """Replaces the results between the markers in bench/README.md."""
    begin, end = "<!-- results: written by bench/run -->", "<!-- end of results -->"
    try:
        with open(path) as f:
            old = f.read()
    except OSError:
        return
    i, j = old.find(begin), old.find(end)
    if i < 0 or j < i:
        return
    with open(path, "w") as f:
        f.write(old[:i + len(begin)] + "\n" + text + "\n" + old[j:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the map_shift binary")
    ap.add_argument("--bin", required=True, help="directory with the launcher and the copy loop")
    ap.add_argument("--sizes", default="1M,64M,1G", help="map sizes, comma-separated (default %(default)s)")
    ap.add_argument("--shapes", default=",".join(SHAPES), help="shapes, comma-separated (default: all)")
    ap.add_argument("--reps", type=int, help="repetitions of each tool (default 9 below 1 GiB, 5 from 1 GiB)")
    ap.add_argument("--data", default=os.path.join(HERE, "data"), help="cache of generated maps")
    ap.add_argument("--no-peers", action="store_true", help="time map_shift, cp and the copy loop only")
    ap.add_argument("--memory-limit", nargs="?", const="256M", metavar="SIZE",
                    help="also shift a map 3 x SIZE (default 256M) under a memory limit of SIZE")
    ap.add_argument("--baseline", metavar="RESULTS_MD",
                    help="an earlier results.md: report the piped engine's ratio to cp against it")
    ap.add_argument("--results", default=HERE, help="directory for results.md and chart.png (default bench/)")
    args = ap.parse_args()

    sizes = [parse_size(s) for s in args.sizes.split(",")]
    wanted = [s.strip() for s in args.shapes.split(",")]
    for s in wanted:
        if s not in SHAPES:
            ap.error(f"unknown shape {s!r}; shapes are {', '.join(SHAPES)}")
    for size in sizes:
        if size < 2 * 2 * NARROW_WIDTH:
            ap.error(f"size {size} is too small")
    os.makedirs(args.data, exist_ok=True)
    runner = Runner(args)
    tools = [t for t in TOOLS if not (args.no_peers and t in PEERS)]

    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    header = [
        f"Machine: {machine()}, {os.cpu_count()} cores, {memory / GIB:.0f} GiB, "
        f"{platform.system()} {platform.release()}; data on {filesystem(args.data)}, in the page cache.",
        f"Run {time.strftime('%Y-%m-%d %H:%M')}; medians of {args.reps or '9 (5 from 1 GiB)'} alternating repetitions; "
        f"x cp is the ratio to cp of the same file in the same run; peak RSS is the child's own.",
        "Tools: " + ", ".join(t for t in tools if runner.command_for(t, "f", 4, 4, 0, -1, "o") is not None) + ".",
    ]
    for line in header:
        print(line)
    head = ["", "| map | shape | W x H | shift | tool | median s | x cp | peak RSS MiB | status |",
            "|---|---|---|---|---|---|---|---|---|"]
    for line in head:
        print(line)
    rows, misses, notes, table = [], [], [], {}
    for size in sizes:
        src = generate(os.path.join(args.data, f"map-{label(size).replace(' ', '')}.bin"), size, seed=size)
        reps = args.reps or (9 if size < GIB else 5)
        for shape, w, h, sx, sy in shapes(size):
            if shape not in wanted:
                continue
            path = src
            if 2 * w * h != size:
                path = prefix_copy(src, os.path.join(args.data, f"map-{label(size).replace(' ', '')}-{w}.bin"),
                                   2 * w * h)
            results, shape_notes = bench_shape(runner, size, path, shape, w, h, sx, sy, reps, tools)
            table[(size, shape)] = results
            notes += [f"{label(size)} {shape}: {n}" for n in shape_notes]
            misses += [f"{label(size)} {shape}: {n}" for n in shape_notes if "differs" in n or "failed" in n]
            misses += evaluate(size, shape, results)
            new = table_rows(size, shape, w, h, sx, sy, results)
            rows += new
            for line in new:
                print(line, flush=True)

    tail = [""]
    if notes:
        tail += ["Notes:", ""] + [f"- {n}" for n in notes] + [""]
    if args.memory_limit:
        print("\nmemory limit check...", flush=True)
        lines, more = memory_limit_check(runner, args)
        misses += more
        tail += ["Memory limit check:", ""] + lines + [""]
    if args.baseline:
        lines = baseline_lines(read_baseline(args.baseline), table)
        tail += [f"Piped input against {os.path.basename(args.baseline)}:", ""] + (lines or ["- no rows to compare"])
        tail += [""]
    if misses:
        tail += ["Targets missed:", ""] + [f"- {m}" for m in misses]
    else:
        tail += ["All targets met."]
    for line in tail:
        print(line)

    body = "\n".join(header + head + rows + tail) + "\n"
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "results.md"), "w") as f:
        f.write("# Benchmark results\n\nWritten by `bench/run`; see README.md for what is measured and how.\n\n" + body)
    print(chart(os.path.join(args.results, "chart.png"), table, sizes))
    if os.path.abspath(args.results) == HERE:
        update_readme(os.path.join(HERE, "README.md"), body)
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
