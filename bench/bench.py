#!/usr/bin/env python3
"""Times map_shift on every path a map takes beside the copy of the same bytes.

Three paths, each with its matching copy, side by side in one run:

  file -> file   map_shift IN ... OUT                       cp --reflink=never IN OUT
                                                            and a pread/write loop
  pipe -> file   cat IN | map_shift /dev/stdin ... OUT      cat IN | cat > OUT
  pipe -> pipe   cat IN | map_shift /dev/stdin ... /dev/fd/3 3>&1 >/dev/null | cat > OUT
                 held in $TMPDIR on the disk, and held in memory ($TMPDIR on tmpfs)
                                                            cat IN | cat | cat > OUT
                                                            and cat IN | sponge | cat > OUT

For every map size there are six shapes over the same deterministic
pseudo-random bytes, cached in bench/data/. Every command runs under a small
forking launcher that reports the wall time and each stage's own peak RSS;
on the pipe -> pipe path the measured stage also runs in a fresh memory
control group whose peak is read afterwards, since a holding place in
shared memory or tmpfs is not RSS. Within a shape the commands take turns in
an order that rotates from one run to the next, with os.sync() before every
run. Every output is compared byte for byte: shifts with a reference (an
untimed run of map_shift from the file, itself checked against the closed
form at sampled cells and against numpy's roll where numpy is installed),
copies with the input. Medians, ratios to the matching copy and the targets
met or missed go to bench/results.md and bench/chart.png.

A second group times map_recentre on global ENVI grids of each cell type
and layout (1 GiB by default), moved to -180 into a new file, beside
cp --reflink=never of the grid, the copy loop, gdalwarp --config CENTER_LONG 0
on the same grid and cdo sellonlatbox on it as netCDF, where installed.

A third times map_recentre on classic netCDF files (CDF-1, CDF-2) of the climate grids' cells, a record
variable along an unlimited time, moved to -180 into a new file, beside cp, nccopy (a copy through the
library), cdo sellonlatbox, NCO's ncks --msa and ncap2, xarray's roll and to_netcdf and the route through
GDAL; and on a netCDF-4 copy of one, deflated and shuffled a step a chunk, on every core and on two (taskset),
beside cp, nccopy, cdo -z zip_1, ncks -L 1 and xarray writing deflate 1; every output is read back with
netCDF4-python and checked against numpy's roll of the input, the netCDF-4 ones for their filters and chunks too.
Run alone, it replaces only its own section of results.md, and a run of one set of its files only that set's part.
"""
import argparse
import dataclasses
import glob
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30
CELL = 2  # bytes a cell


@dataclasses.dataclass(frozen=True)
class Path:
    key: str
    title: str
    cgroup: bool  # measure the control group's peak as well as RSS


PATHS = (
    Path("file", "file → file", cgroup=False),
    Path("pipe-file", "pipe → file", cgroup=False),
    Path("pipe-pipe", "pipe → pipe", cgroup=True),
)
# map_recentre's one path, timed in a group of its own.
GRID_PATH = Path("grid", "file → new file", cgroup=False)
PATH_BY_KEY = {p.key: p for p in PATHS + (GRID_PATH,)}


@dataclasses.dataclass(frozen=True)
class Command:
    """One way of running a map. stages: words, with "|" or "3|" between stages
    (launch.c); placeholders in braces are filled in per run."""
    path: str
    name: str
    # "tool", "copy" (the matching copy), "loop" (the copy loop), "peer"; on the pipe -> pipe path also
    # "memory" (map_shift holding the map in memory) and "anchor" (sponge, which does the same job)
    role: str
    stages: tuple
    stdout: bool = False  # the last stage writes the output to standard output
    measured: int = 0  # the stage whose RSS and control group count
    output: str = "shift"  # what the output must equal: "shift" or "copy" (the input)
    needs: str = ""  # "numpy", "magick", "rows only" or "sponge"
    tmpdir: str = "disk"  # TMPDIR: "disk" (DATA/tmp) or "tmpfs" (below /dev/shm)


def words(text):
    return tuple(text.split())


SHIFT_ARGS = "{w} {h} {sx} {sy}"
COMMANDS = (
    Command("file", "map_shift", "tool", words("{tool} {in} " + SHIFT_ARGS + " {out}")),
    Command("file", "cp --reflink=never", "copy", words("cp --reflink=never {in} {out}"), output="copy"),
    Command("file", "pread/write loop", "loop", words("{copy_loop} {in} {out}"), output="copy"),
    Command("file", "numpy roll", "peer", words("{python} {numpy_roll} {in} " + SHIFT_ARGS + " {out}"),
            needs="numpy"),
    # map_shift by (sx, sy) is ImageMagick's roll by (-sx, -sy).
    Command("file", "ImageMagick -roll", "peer",
            words("{magick} -size {w}x{h} -depth 16 -endian MSB gray:{in} -roll {roll} gray:{out}"), needs="magick"),
    # Rows from SHIFT_Y mod H to the end, then the rows before them.
    Command("file", "tail+head", "peer",
            ("sh", "-c", 'tail -c +"$2" "$1" && head -c "$3" "$1"', "sh", "{in}", "{split_from}", "{split}"),
            stdout=True, needs="rows only"),
    Command("pipe-file", "map_shift", "tool", words("cat {in} | {tool} /dev/stdin " + SHIFT_ARGS + " {out}"),
            measured=1),
    Command("pipe-file", "cat | cat", "copy", words("cat {in} | cat"), stdout=True, measured=1, output="copy"),
    # Standard output is refused as MAP_OUTFILE (it carries the messages), hence descriptor 3.
    Command("pipe-pipe", "map_shift, TMPDIR on disk", "tool",
            words("cat {in} | {tool} /dev/stdin " + SHIFT_ARGS + " /dev/fd/3 3| cat"), stdout=True, measured=1),
    # A tmpfs TMPDIR counts as memory: the map is held in anonymous memory.
    Command("pipe-pipe", "map_shift, TMPDIR on tmpfs", "memory",
            words("cat {in} | {tool} /dev/stdin " + SHIFT_ARGS + " /dev/fd/3 3| cat"), stdout=True, measured=1,
            tmpdir="tmpfs"),
    Command("pipe-pipe", "cat | cat | cat", "copy", words("cat {in} | cat | cat"), stdout=True, measured=1,
            output="copy"),
    # Soaks up all its input, then writes it: the same job without the shift.
    Command("pipe-pipe", "cat | sponge | cat", "anchor", words("cat {in} | sponge | cat"), stdout=True, measured=1,
            output="copy", needs="sponge"),
)
PEER_NEEDS = ("numpy", "magick", "rows only")
# --baseline: the tools of another build, each of their commands run beside ours in the same rotation, and
# ours no slower than this times theirs.
BASELINE_ROLES = ("tool", "memory")
BASELINE_TARGET = 1.03


def with_baseline(commands, baseline):
    """The commands, and where there is a baseline, after each of the tool's its twin run by the baseline."""
    out = []
    for c in commands:
        out.append(c)
        if baseline and c.role in BASELINE_ROLES:
            stages = tuple(w.replace("{tool}", "{baseline_tool}").replace("{recentre}", "{baseline_recentre}")
                           for w in c.stages)
            out.append(dataclasses.replace(c, name=c.name + " at baseline", role="baseline " + c.role,
                                           stages=stages))
    return out


def baseline_checks(results, path):
    """(path, measure, value, target, met) of each of the tool's commands on a path against its baseline."""
    checks = []
    for role in BASELINE_ROLES:
        ours, theirs = matching(results, path, role), matching(results, path, "baseline " + role)
        if ours and theirs:
            value = ours.median() / theirs.median()
            checks.append((path, f"{ours.command.name}: x baseline", f"{value:.3f}", f"≤ {BASELINE_TARGET}",
                           value <= BASELINE_TARGET))
    return checks


@dataclasses.dataclass(frozen=True)
class Shape:
    name: str
    columns: int = 0  # a fixed width; 0 with rows == 0: the square shape
    rows: int = 0  # a fixed height
    shift_x: bool = True
    paths: tuple = tuple(p.key for p in PATHS)


SHAPES = (
    Shape("square"),
    Shape("wide", rows=2),
    Shape("rows only", shift_x=False),
    Shape("tall", columns=2),
    Shape("narrow", columns=13),
    Shape("11 columns", columns=11, paths=("file",)),
)
SHAPE_NAMES = tuple(s.name for s in SHAPES)
FIVE = ("square", "wide", "rows only", "tall", "narrow")

# Largest ratio of map_shift's median to the median of the command it is
# compared with, by path, that command's role and shape; targets hold for
# maps of 64 MiB and more.
RATIO_TARGETS = (
    ("file", "copy", {"square": 1.25, "wide": 1.0, "rows only": 1.0, "tall": 1.25, "narrow": 1.3}),
    ("file", "loop", {"square": 1.05, "tall": 1.05, "narrow": 1.1, "11 columns": 1.1}),
    ("pipe-file", "copy", dict.fromkeys(FIVE, 1.15)),
    ("pipe-pipe", "copy", dict.fromkeys(FIVE, 2.0)),
    ("pipe-pipe", "anchor", dict.fromkeys(FIVE, 1.0)),
)
TARGET_FROM = 64 * MIB
# map_shift's own peak RSS; into a pipe with the map held in TMPDIR on the disk
RSS_TARGETS = {"file": 16 * MIB, "pipe-file": 16 * MIB, "pipe-pipe": 16 * MIB}
# The control group's peak: the map plus this, for the map held in memory (the temporary on the disk is
# page cache, charged to the group as well but reclaimable).
GROUP_HEADROOM = {("pipe-pipe", "memory"): 16 * MIB}

SQUARE = {1 * MIB: (512, 1024), 64 * MIB: (4096, 8192), 1 * GIB: (16384, 32768)}
# ImageMagick's own words when its resource limits stop it.
MAGICK_REFUSAL = re.compile(r"exceeds limit|resources exhausted|too large", re.IGNORECASE)
SAMPLED_CELLS = 4096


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


def mib(n):
    return f"{n / MIB:.1f}"


def cell(text):
    """A markdown table cell: its own bars escaped."""
    return str(text).replace("|", "\\|")


def square_dims(size):
    if size in SQUARE:
        return SQUARE[size]
    cells = size // CELL
    width = 1 << ((cells.bit_length() - 1) // 2)
    return width, cells // width


def dims(shape, size):
    """(width, height, shift_x, shift_y) of a shape for a map of about this size."""
    cells = size // CELL
    if shape.columns:
        w, h = shape.columns, cells // shape.columns
    elif shape.rows:
        w, h = cells // shape.rows, shape.rows
    else:
        w, h = square_dims(size)
    # Shifts that wrap both ways: positive along X, negative along Y.
    sx = max(1, w // 3) if shape.shift_x else 0
    return w, h, sx, -max(1, h // 3)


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
    """The first size bytes of src, as a file of its own, so that a copy moves exactly the map's bytes."""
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
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def sampled_check(src, ref, w, h, sx, sy):
    """Output cell (x, y) is input cell ((x + sx) mod W, (y + sy) mod H): the corners and random cells."""
    rng = random.Random(w * 1000003 + h)
    points = [(0, 0), (w - 1, 0), (0, h - 1), (w - 1, h - 1)]
    points += [(rng.randrange(w), rng.randrange(h)) for _ in range(SAMPLED_CELLS)]
    fi, fo = os.open(src, os.O_RDONLY), os.open(ref, os.O_RDONLY)
    try:
        for x, y in points:
            want = os.pread(fi, CELL, CELL * (((y + sy) % h) * w + (x + sx) % w))
            if os.pread(fo, CELL, CELL * (y * w + x)) != want:
                return f"cell ({x}, {y}) is not input cell ({(x + sx) % w}, {(y + sy) % h})"
    finally:
        os.close(fi)
        os.close(fo)
    return None


def find_imagemagick():
    """Debian's convert; anything else named convert that is not ImageMagick is not used."""
    exe = "/usr/bin/convert"
    try:
        out = subprocess.run([exe, "-version"], capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return exe if out.startswith("Version: ImageMagick") else None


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


def have_numpy(python):
    return subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode == 0


class MemoryGroups:
    """Fresh memory control groups below this process's own, one a run."""

    def __init__(self):
        self.base, self.version, self.why_not = None, None, None
        try:
            with open("/proc/self/cgroup") as f:
                lines = [line.rstrip("\n").split(":", 2) for line in f]
        except OSError as e:
            self.why_not = str(e)
            return
        candidates = [(1, "/sys/fs/cgroup/memory" + path.rstrip("/")) for _, controllers, path in lines
                      if "memory" in controllers.split(",")]
        candidates += [(2, mount + path.rstrip("/")) for hierarchy, controllers, path in lines
                       if hierarchy == "0" and controllers == "" for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified")]
        reasons = []
        for version, base in candidates:
            if version == 2:
                try:
                    with open(os.path.join(base, "cgroup.subtree_control")) as f:
                        if "memory" not in f.read().split():
                            reasons.append(f"{base}: memory controller not delegated")
                            continue
                except OSError as e:
                    reasons.append(str(e))
                    continue
            probe = os.path.join(base, f"map_shift_bench_probe_{os.getpid()}")
            try:
                os.mkdir(probe)
                os.rmdir(probe)
            except OSError as e:
                reasons.append(f"{base}: {e.strerror}")
                continue
            self.base, self.version = base, version
            return
        self.why_not = "; ".join(reasons) or "no memory controller"

    def describe(self):
        if not self.base:
            return f"none could be made ({self.why_not})"
        peak = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        return f"cgroup v{self.version} {peak} of a fresh group a run, below the benchmark's own"

    def make(self, limit=None):
        d = os.path.join(self.base, f"map_shift_bench_{os.getpid()}_{time.monotonic_ns()}")
        os.mkdir(d)
        try:
            if limit is not None and self.version == 1:
                self._write(d, "memory.limit_in_bytes", limit)
                if os.path.exists(os.path.join(d, "memory.memsw.limit_in_bytes")):
                    self._write(d, "memory.memsw.limit_in_bytes", limit)
            elif limit is not None:
                self._write(d, "memory.max", limit)
                if os.path.exists(os.path.join(d, "memory.swap.max")):
                    self._write(d, "memory.swap.max", 0)
        except OSError:
            os.rmdir(d)
            raise
        return d

    def peak(self, d):
        name = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        try:
            with open(os.path.join(d, name)) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    @staticmethod
    def remove(d):
        for _ in range(50):
            try:
                os.rmdir(d)
                return
            except OSError:
                time.sleep(0.02)

    @staticmethod
    def _write(d, name, value):
        with open(os.path.join(d, name), "w") as f:
            f.write(str(value))


@dataclasses.dataclass
class Outcome:
    seconds: float
    rss: int  # the measured stage's peak RSS, bytes
    group_peak: int  # the control group's peak, bytes, or None
    status: str  # "ok", or what went wrong


class Runner:
    def __init__(self, args):
        self.launch = os.path.join(args.bin, "launch")
        self.values = {
            "tool": os.path.abspath(args.tool),
            "recentre": os.path.abspath(args.recentre) if args.recentre else "map_recentre",
            "copy_loop": os.path.join(args.bin, "copy_loop"),
            "python": sys.executable,
            "numpy_roll": os.path.join(HERE, "numpy_roll.py"),
        }
        self.baseline = os.path.abspath(args.baseline) if args.baseline else None
        if self.baseline:
            self.values["baseline_tool"] = os.path.join(self.baseline, "map_shift")
            self.values["baseline_recentre"] = os.path.join(self.baseline, "map_recentre")
        self.numpy = have_numpy(sys.executable)
        self.magick = find_imagemagick() if args.peers else None
        self.magick_limits = magick_limits(self.magick) if self.magick else []
        self.peers = args.peers
        self.sponge = shutil.which("sponge")
        self.gdalwarp = shutil.which("gdalwarp")
        self.cdo = shutil.which("cdo")
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        self.peer_cap = parse_size(args.peer_memory) if args.peer_memory else max(GIB, memory // 3 // GIB * GIB)
        self.groups = MemoryGroups()
        # Held maps and sponge's spill go to a TMPDIR on the disk, or to one on tmpfs.
        self.tmpdirs = {"disk": os.path.join(args.data, "tmp"), "tmpfs": None}
        os.makedirs(self.tmpdirs["disk"], exist_ok=True)
        if filesystem("/dev/shm").startswith("tmpfs"):
            self.tmpdirs["tmpfs"] = tempfile.mkdtemp(prefix="map_shift_bench.", dir="/dev/shm")
        self.out_dir = os.path.join(args.data, "out")
        os.makedirs(self.out_dir, exist_ok=True)
        self.err = os.path.join(self.out_dir, "stderr")

    def applies(self, command, shape):
        if command.needs == "sponge":
            return bool(self.sponge)
        if not self.tmpdirs[command.tmpdir]:
            return False
        if command.role == "peer":
            if not self.peers:
                return False
            return {"numpy": self.numpy, "magick": bool(self.magick), "rows only": not shape.shift_x}[command.needs]
        return True

    def argv(self, command, src, w, h, sx, sy, dst, extra=None):
        """The launcher's options and stages for one run of a command; extra: more placeholders."""
        split = CELL * w * (sy % h)
        values = dict(self.values, magick=self.magick or "convert", w=w, h=h, sx=sx, sy=sy,
                      roll=f"{-sx:+d}{-sy:+d}", split=split, split_from=split + 1, **(extra or {}))
        values["in"], values["out"] = src, dst
        stages = [word.format(**values) for word in command.stages]
        options = ["-m", str(command.measured)] + (["-o", dst] if command.stdout else [])
        return options, stages

    def env(self, command):
        return dict(os.environ, TMPDIR=self.tmpdirs[command.tmpdir])

    def close(self):
        if self.tmpdirs["tmpfs"]:
            shutil.rmtree(self.tmpdirs["tmpfs"], ignore_errors=True)

    def run(self, command, src, w, h, sx, sy, dst, group=None, limit_as=None, env=None, extra=None):
        if os.path.exists(dst):
            os.remove(dst)
        # No run pays for the writeback of the one before it.
        os.sync()
        options, stages = self.argv(command, src, w, h, sx, sy, dst, extra)
        if group:
            options += ["-g", group]
        if limit_as:
            options += ["-a", str(limit_as)]
        out = subprocess.run([self.launch, "-e", self.err, *options, "--", *stages], capture_output=True, text=True,
                             check=True, env=env).stdout.split()
        seconds, pairs = float(out[0]), list(zip(out[1::2], out[2::2]))
        status = "ok"
        # The measured stage first: when it fails, the others' SIGPIPE is its echo.
        for k in [command.measured] + [k for k in range(len(pairs)) if k != command.measured]:
            code = pairs[k][1]
            if code != "0":
                what = code.replace("signal:", "signal ") if code.startswith("signal:") else f"exit {code}"
                status = what if k == command.measured else f"{stages_of(stages)[k][0]} {what}"
                break
        peak = self.groups.peak(group) if group else None
        return Outcome(seconds, int(pairs[command.measured][0]) * KIB, peak, status)

    def stderr_text(self):
        with open(self.err, errors="replace") as f:
            return f.read().strip()


def stages_of(words_):
    stages, current = [], []
    for word in words_:
        if re.fullmatch(r"[3-9]?\|", word):
            stages.append(current)
            current = []
        else:
            current.append(word)
    return stages + [current]


def failure_status(runner, command, outcome, w, h):
    """How a failed run is reported; ImageMagick stopped by its resource limits is "refused"."""
    if command.needs == "magick":
        over = [f"{name} > {text}" for name, text, cells in runner.magick_limits
                if {"width": w, "height": h, "area": w * h}[name] > cells]
        if over or MAGICK_REFUSAL.search(runner.stderr_text()):
            return f"refused ({', '.join(over)})" if over else "refused"
    message = runner.stderr_text().splitlines()
    return f"failed ({outcome.status}{': ' + message[-1] if message else ''})"


@dataclasses.dataclass
class Result:
    command: Command
    runs: int  # how many times it is to run
    times: list = dataclasses.field(default_factory=list)
    rss: int = 0
    group_peak: int = None
    status: str = "ok"

    def median(self):
        return statistics.median(self.times) if self.times else None

    def add(self, outcome):
        self.times.append(outcome.seconds)
        self.rss = max(self.rss, outcome.rss)
        if outcome.group_peak is not None:
            self.group_peak = max(self.group_peak or 0, outcome.group_peak)


def take_turns(results, run_one):
    """Runs every command its number of times, in an order that rotates by one each run; run_one(result)
    makes one run and records it. A command stops at its first failed or wrong run."""
    for run in range(max((r.runs for r in results), default=0)):
        k = run % len(results)
        for r in results[k:] + results[:k]:
            if r.status == "ok" and run < r.runs:
                run_one(r)


def reference(runner, shape_row, src, ref):
    """Makes the reference output at ref: the untimed run of map_shift from the file, checked at
    sampled cells and against numpy's roll, or numpy's output where map_shift's is not right.
    Returns (whether ref can be trusted, the problems found)."""
    _, w, h, sx, sy = shape_row
    tool = next(c for c in COMMANDS if c.path == "file" and c.role == "tool")
    outcome = runner.run(tool, src, w, h, sx, sy, ref)
    problems = []
    if outcome.status != "ok":
        problems.append(f"map_shift from the file failed ({outcome.status}): {runner.stderr_text()}")
    else:
        wrong = sampled_check(src, ref, w, h, sx, sy)
        if wrong:
            problems.append(f"map_shift's output is wrong: {wrong}")
    if not runner.numpy:
        return not problems, problems
    check = os.path.join(runner.out_dir, "numpy-check.map")
    numpy = next(c for c in COMMANDS if c.needs == "numpy")
    if runner.run(numpy, src, w, h, sx, sy, check).status != "ok":
        problems.append(f"numpy check failed: {runner.stderr_text()}")
        return False, problems
    if problems or not same_bytes(check, ref):
        if not problems:
            problems.append("map_shift's output differs from numpy roll's")
        # The other paths are still checked, against numpy's output.
        os.replace(check, ref)
        return sampled_check(src, ref, w, h, sx, sy) is None, problems
    os.remove(check)
    return True, problems


def bench_shape(runner, shape, shape_row, src, runs, paths):
    """Times every command of the shape's paths, in rotating order; returns results and problems."""
    _, w, h, sx, sy = shape_row
    ref = os.path.join(runner.out_dir, "reference.map")
    have_ref, problems = reference(runner, shape_row, src, ref)
    commands = [c for c in with_baseline(COMMANDS, runner.baseline)
                if c.path in paths and c.path in shape.paths and runner.applies(c, shape)]
    results = [Result(c, runs) for c in commands]

    def run_one(r):
        c = r.command
        dst = os.path.join(runner.out_dir, re.sub(r"\W+", "_", f"{c.path} {c.name}") + ".map")
        group = runner.groups.make() if PATH_BY_KEY[c.path].cgroup and runner.groups.base else None
        try:
            outcome = runner.run(c, src, w, h, sx, sy, dst, group=group, env=runner.env(c))
        finally:
            if group:
                MemoryGroups.remove(group)
        if outcome.status != "ok":
            r.status = failure_status(runner, c, outcome, w, h)
            return
        r.add(outcome)
        expected = src if c.output == "copy" else ref if have_ref else None
        if expected and not same_bytes(dst, expected):
            r.status = "WRONG OUTPUT"
        os.remove(dst)

    take_turns(results, run_one)
    if os.path.exists(ref):
        os.remove(ref)
    return results, problems


def matching(results, path, role):
    return next((r for r in results if r.command.path == path and r.command.role == role and r.times), None)


def ratio_to_copy(results, r):
    """The ratio shown in the table: to the path's copy, and for the copy loop to cp."""
    against = matching(results, r.command.path, "copy")
    if not against or not r.times:
        return None
    return r.median() / against.median()


def check_targets(size, shape, results):
    """(checks, misses) for one shape: each check is (path, measure, value, target, met)."""
    checks, misses = [], []
    where = f"{label(size)} {shape.name}"
    for r in results:
        c = r.command
        title = PATH_BY_KEY[c.path].title
        if r.status == "WRONG OUTPUT":
            misses.append(f"{where}, {title}: {c.name}'s output is wrong")
        elif r.status != "ok" and c.role != "peer":
            misses.append(f"{where}, {title}: {c.name} {r.status}")
    if size < TARGET_FROM:
        return checks, misses
    for path, role, limits in RATIO_TARGETS:
        ours, against = matching(results, path, "tool"), matching(results, path, role)
        if shape.name not in limits or not ours or not against:
            continue
        value = ours.median() / against.median()
        checks.append((path, f"x {against.command.name}", f"{value:.2f}", f"≤ {limits[shape.name]}",
                       value <= limits[shape.name]))
    for path in RSS_TARGETS:
        checks += baseline_checks(results, path)
    for path, limit in RSS_TARGETS.items():
        ours = matching(results, path, "tool")
        if ours and path in shape.paths:
            checks.append((path, "peak RSS MiB", mib(ours.rss), f"≤ {limit // MIB}", ours.rss <= limit))
    for (path, role), headroom in GROUP_HEADROOM.items():
        ours = matching(results, path, role)
        if ours and ours.group_peak is not None:
            limit = size + headroom
            checks.append((path, f"{ours.command.name}: control group peak MiB", mib(ours.group_peak),
                           f"≤ {mib(limit)} (map + 16)", ours.group_peak <= limit))
    for path, measure, value, target, met in checks:
        if not met:
            misses.append(f"{where}, {PATH_BY_KEY[path].title}: {measure} {value}, target {target}")
    return checks, misses


def memory_limit_check(runner, args):
    """A piped map three times the memory limit, into a file and into a pipe, under that limit."""
    limit = parse_size(args.memory_limit)
    cells = 3 * limit // CELL
    w = 1 << ((cells.bit_length() - 1) // 2)
    h = cells // w
    size = CELL * w * h
    src = generate(os.path.join(args.data, f"limit-{label(size).replace(' ', '')}.bin"), size, seed=size + 1)
    # The reference comes from outside the limit: numpy, or for a rows-only shift tail and head.
    sx = w // 3 if runner.numpy else 0
    sy = -(h // 3)
    ref = os.path.join(runner.out_dir, "limit-reference.map")
    maker = next(c for c in COMMANDS if c.needs == ("numpy" if runner.numpy else "rows only"))
    outcome = runner.run(maker, src, w, h, sx, sy, ref)
    lines = [f"A map three times the limit: {label(size)}, {w} x {h}, shift {sx:+d} {sy:+d}, memory limit "
             f"{label(limit)}; reference by {maker.name}, outside the limit."]
    if outcome.status != "ok":
        return lines + [f"The reference failed ({outcome.status}); nothing checked."], ["memory limit: reference failed"]
    wrong = sampled_check(src, ref, w, h, sx, sy)
    if wrong:
        return lines + [f"The reference is wrong: {wrong}; nothing checked."], ["memory limit: reference wrong"]

    tmpdir = os.path.join(args.data, "tmp")
    os.makedirs(tmpdir, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmpdir)
    if runner.groups.base:
        lines.append(f"Limit: map_shift alone runs in a fresh cgroup v{runner.groups.version} group with "
                     f"memory.{'limit_in_bytes' if runner.groups.version == 1 else 'max'} set and no swap; the page "
                     "cache it brings in counts against the limit, as in a container, and the kernel reclaims it.")
    else:
        # RLIMIT_AS bounds the address space rather than resident memory: a weaker stand-in.
        lines.append(f"Limit: RLIMIT_AS of {label(limit)}, since no control group could be made "
                     f"({runner.groups.why_not}).")
    lines.append(f"TMPDIR={os.path.relpath(tmpdir, os.path.dirname(HERE))}, on {filesystem(tmpdir)}.")
    misses = []
    for c in [c for c in COMMANDS if c.role == "tool"]:
        dst = os.path.join(runner.out_dir, "limit-out.map")
        group = runner.groups.make(limit) if runner.groups.base else None
        try:
            outcome = runner.run(c, src, w, h, sx, sy, dst, group=group, limit_as=None if group else limit, env=env)
        finally:
            if group:
                MemoryGroups.remove(group)
        if outcome.status == "ok":
            verdict = "correct output" if same_bytes(dst, ref) else "WRONG OUTPUT"
        else:
            verdict = f"{outcome.status}, {' / '.join(runner.stderr_text().splitlines()) or 'no message'}"
        peak = f", control group peak {mib(outcome.group_peak)} MiB" if outcome.group_peak is not None else ""
        title = PATH_BY_KEY[c.path].title
        lines.append(f"- {title}: {verdict}; {outcome.seconds:.2f} s, peak RSS {mib(outcome.rss)} MiB{peak}.")
        if verdict != "correct output":
            misses.append(f"memory limit, {title}: {verdict}")
        if os.path.exists(dst):
            os.remove(dst)
    if runner.groups.base:
        more_lines, more_misses = neighbour_check(runner, limit, src, ref, w, h, sx, sy)
        lines += more_lines
        misses += more_misses
    os.remove(ref)
    return lines, misses


def neighbour_check(runner, limit, src, ref, w, h, sx, sy):
    """A piped map bound for a pipe, in a group where a neighbour already holds 60% of the limit: through
    TMPDIR on the disk it must shift right, with TMPDIR on tmpfs (memory) it must be refused; the neighbour
    must live on either way."""
    held = limit * 3 // 5
    lines = [f"Beside a neighbour: a process in the same group holds {label(held)} of the {label(limit)} limit "
             "while map_shift shifts the same map from a pipe into a pipe."]
    misses = []
    tool = next(c for c in COMMANDS if c.path == "pipe-pipe" and c.role == "tool")
    for kind, want in (("disk", "correct output"), ("tmpfs", "refused")):
        if not runner.tmpdirs[kind]:
            continue
        group = runner.groups.make(limit)
        code = (f"import os, time; open({os.path.join(group, 'cgroup.procs')!r}, 'w').write(str(os.getpid())); "
                f"held = b'\\1' * {held}; print('ready', flush=True); time.sleep(600)")
        neighbour = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        dst = os.path.join(runner.out_dir, "neighbour-out.map")
        try:
            ready = neighbour.stdout.readline().strip() == "ready"
            outcome = runner.run(tool, src, w, h, sx, sy, dst, group=group, env=runner.env(
                dataclasses.replace(tool, tmpdir=kind)))
            alive = neighbour.poll() is None
        finally:
            neighbour.kill()
            neighbour.wait()
            MemoryGroups.remove(group)
        message = " / ".join(runner.stderr_text().splitlines()[-2:])
        if not ready:
            verdict = "the neighbour could not take its memory"
        elif outcome.status == "ok":
            verdict = "correct output" if same_bytes(dst, ref) else "WRONG OUTPUT"
        elif outcome.status == "exit 1" and message.startswith("Error! Not enough memory!"):
            verdict = "refused"
        else:
            verdict = f"{outcome.status}, {message or 'no message'}"
        lines.append(f"- TMPDIR on {kind}: {verdict}{': ' + message if verdict == 'refused' else ''}; neighbour "
                     f"{'alive' if alive else 'KILLED'}; {outcome.seconds:.2f} s, peak RSS {mib(outcome.rss)} MiB.")
        if verdict != want or not alive:
            misses.append(f"beside a neighbour, TMPDIR on {kind}: {verdict}, neighbour {'alive' if alive else 'killed'}")
        if os.path.exists(dst):
            os.remove(dst)
    return lines, misses


# map_recentre's group: global grids of GRID_ROWS rows a band, from 0 degrees east, moved to -180 (half
# their columns) into a new file, beside the copy of the same bytes and the peers that do the same job.
GRID_ROWS = 4096
GRID_WEST = -180


@dataclasses.dataclass(frozen=True)
class Grid:
    key: str
    name: str
    data_type: int  # ENVI's
    dtype: str  # numpy's, little-endian as the header's byte order says
    cell: int  # bytes a cell
    bands: int = 1
    interleave: str = "bsq"
    # A climate grid's fixed W x H, its bands those at 1 GiB, fewer at smaller sizes; 0: GRID_ROWS rows a band
    # and as many columns as the size takes.
    columns: int = 0
    rows: int = 0

    def unit(self):
        """The bytes that move together: a cell, or in BIP a pixel of all bands."""
        return self.cell * (self.bands if self.interleave == "bip" else 1)

    def shape(self, size):
        """(W, H, bands) at a size."""
        if not self.columns:
            return size // (GRID_ROWS * self.bands * self.cell), GRID_ROWS, self.bands
        return self.columns, self.rows, max(1, self.bands * size // GIB)

    def bytes(self, size):
        w, h, bands = self.shape(size)
        return w * h * bands * self.cell


GRIDS = (
    Grid("bytes", "bytes", 1, "u1", 1),
    Grid("int16", "16-bit", 2, "<i2", 2),
    Grid("float32-bsq", "float32 x 8, BSQ", 4, "<f4", 4, 8, "bsq"),
    Grid("float32-bil", "float32 x 8, BIL", 4, "<f4", 4, 8, "bil"),
    Grid("float32-bip", "float32 x 8, BIP", 4, "<f4", 4, 8, "bip"),
    Grid("float64", "float64", 5, "<f8", 8),
    # The shapes real climate grids have: short rows, many bands (a quarter-degree daily year, a one-degree
    # hourly quarter, a model level stack, a tenth-degree ensemble).
    Grid("era-bsq", "float32 daily, BSQ", 4, "<f4", 4, 256, "bsq", 1440, 720),
    Grid("hourly-bsq", "float32 hourly, BSQ", 4, "<f4", 4, 2048, "bsq", 360, 180),
    Grid("levels-bil", "int16 levels, BIL", 2, "<i2", 2, 512, "bil", 1440, 720),
    Grid("tenth-bsq", "float32 tenth, BSQ", 4, "<f4", 4, 40, "bsq", 3600, 1800),
)
GRID_KEYS = tuple(g.key for g in GRIDS)
# A size gives every grid an even number of columns, so that -180 is half of them.
GRID_QUANTUM = GRID_ROWS * max(g.cell * g.bands for g in GRIDS if not g.columns) * 2

RECENTRE_COMMANDS = (
    Command("grid", "map_recentre", "tool", words("{recentre} {in} {out} " + str(GRID_WEST))),
    Command("grid", "cp --reflink=never", "copy", words("cp --reflink=never {in} {out}"), output="copy"),
    Command("grid", "pread/write loop", "loop", words("{copy_loop} {in} {out}"), output="copy"),
    # The same type, bands and layout. Without -ts gdalwarp makes square cells: a grid many times as large.
    Command("grid", "gdalwarp", "peer",
            words("gdalwarp -q -overwrite --config CENTER_LONG 0 -ts {w} {h} -of ENVI -co INTERLEAVE={interleave} "
                  "{in} {out}"), needs="gdalwarp"),
    # From the grid as netCDF, one variable a band; its output is netCDF, not compared.
    Command("grid", "cdo sellonlatbox", "peer", words("cdo -s sellonlatbox,-180,180,-90,90 {nc} {out}"),
            output="netcdf", needs="cdo"),
)
GRID_RATIO_TARGET = 1.05  # map_recentre's median over cp's, on grids of GRID_TARGET_FROM and more
GRID_RSS_TARGET = 16 * MIB  # from TARGET_FROM, as map_shift's
# Smaller grids spend their millisecond or two mostly on reading the header and starting the process.
GRID_TARGET_FROM = GIB


def envi_header(grid, size):
    """A global grid from 0 degrees east, cells in the order its layout says."""
    w, h, bands = grid.shape(size)
    return (f"ENVI\ndescription = {{benchmark grid, {grid.name}}}\nsamples = {w}\nlines = {h}\n"
            f"bands = {bands}\nheader offset = 0\nfile type = ENVI Standard\ndata type = {grid.data_type}\n"
            f"interleave = {grid.interleave}\nbyte order = 0\n"
            f"map info = {{Geographic Lat/Lon, 1, 1, 0, 90, {360 / w!r}, {180 / h!r}, WGS-84}}\n")


def grid_body(path, size, grid, numpy_ok):
    """The cells of one type: numpy's random values (floats near 15, as a temperature), or without numpy
    pseudo-random bytes; made once per size and kept."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    if not numpy_ok:
        generate(path, size, seed=size + grid.cell)
        return
    import numpy as np
    rng = np.random.default_rng(size + grid.cell)
    tmp = path + ".part"
    count = 16 * MIB // grid.cell
    with open(tmp, "wb") as f:
        for start in range(0, size // grid.cell, count):
            n = min(count, size // grid.cell - start)
            if grid.dtype[-2] == "f":
                values = rng.standard_normal(n, dtype=np.float32) * 10 + 15
            else:
                info = np.iinfo(grid.dtype)
                values = rng.integers(info.min, info.max, n, endpoint=True, dtype=grid.dtype)
            f.write(values.astype(grid.dtype).tobytes())
    os.replace(tmp, path)


def grid_body_path(data, size, grid):
    """Where a grid's cells are kept: one file for each cell type and number of bytes."""
    nbytes = grid.bytes(size)
    return os.path.join(data, f"grid-{label(size).replace(' ', '')}-{grid.dtype.lstrip('<')}"
                        + (f"-{nbytes}" if nbytes != size else "") + ".bin")


def make_grid(data, size, grid, numpy_ok):
    """The grid's file and its header in data/. Grids of one cell type share their bytes (hard links),
    each layout reading them its own way; a climate grid's bytes are its own."""
    tag = label(size).replace(" ", "")
    body = grid_body_path(data, size, grid)
    grid_body(body, grid.bytes(size), grid, numpy_ok)
    path = os.path.join(data, f"grid-{tag}-{grid.key}.dat")
    if not (os.path.exists(path) and os.path.samefile(path, body)):
        if os.path.exists(path):
            os.remove(path)
        try:
            os.link(body, path)
        except OSError:
            shutil.copyfile(body, path)
    with open(os.path.splitext(path)[0] + ".hdr", "w") as f:
        f.write(envi_header(grid, size))
    return path


def netcdf_copy(src):
    """The grid as netCDF, for cdo: converted once by gdal_translate, untimed. Returns (path, None) or
    (None, why not)."""
    nc = os.path.splitext(src)[0] + ".nc"
    if os.path.exists(nc) and os.path.getmtime(nc) >= os.path.getmtime(os.path.splitext(src)[0] + ".hdr"):
        return nc, None
    if not shutil.which("gdal_translate"):
        return None, "gdal_translate is not installed"
    tmp = os.path.splitext(src)[0] + ".part.nc"
    # 64-bit offsets: classic netCDF stops at 2 GiB.
    done = subprocess.run(["gdal_translate", "-q", "-of", "netCDF", "-co", "FORMAT=NC2", src, tmp],
                          capture_output=True, text=True)
    if done.returncode != 0:
        if os.path.exists(tmp):
            os.remove(tmp)
        return None, f"gdal_translate to netCDF failed: {done.stderr.strip().splitlines()[-1:]}"
    os.replace(tmp, nc)
    return nc, None


def recentre_check(src, out, grid, w):
    """Output column x is input column (x + W/2) mod W in every row of every band: in full with numpy,
    else at the corners and sampled cells. Returns what is wrong, or None."""
    unit = grid.unit()
    row = unit * w
    if os.path.getsize(out) != os.path.getsize(src):
        return f"{os.path.getsize(out)} bytes, not {os.path.getsize(src)}"
    lines, shift = os.path.getsize(src) // row, w // 2
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None:
        a = np.memmap(src, np.uint8, "r", shape=(lines, w, unit))
        b = np.memmap(out, np.uint8, "r", shape=(lines, w, unit))
        step = max(1, 16 * MIB // row)
        for i in range(0, lines, step):
            same = np.all(np.roll(a[i:i + step], -shift, axis=1) == b[i:i + step], axis=(1, 2))
            if not same.all():
                return f"row {i + int(np.argmin(same))} of the file is not moved by {shift} columns"
        return None
    rng = random.Random(w)
    points = [(0, 0), (w - 1, 0), (0, lines - 1), (w - 1, lines - 1)]
    points += [(rng.randrange(w), rng.randrange(lines)) for _ in range(SAMPLED_CELLS)]
    fi, fo = os.open(src, os.O_RDONLY), os.open(out, os.O_RDONLY)
    try:
        for x, y in points:
            if os.pread(fo, unit, y * row + x * unit) != os.pread(fi, unit, y * row + (x + shift) % w * unit):
                return f"column {x} of row {y} of the file is not input column {(x + shift) % w}"
    finally:
        os.close(fi)
        os.close(fo)
    return None


def header_west(hdr):
    """The western edge an ENVI header's map info gives, or None."""
    try:
        with open(hdr) as f:
            m = re.search(r"map info\s*=\s*\{([^}]*)\}", f.read())
        return float(m.group(1).split(",")[3]) if m else None
    except (OSError, ValueError, IndexError):
        return None


def remove_outputs(dst):
    """An output and what its maker wrote beside it (a header, GDAL's .aux.xml)."""
    stem = os.path.splitext(dst)[0]
    for path in (dst, stem + ".hdr", dst + ".aux.xml"):
        if os.path.exists(path):
            os.remove(path)


def grid_reference(runner, grid, src, w, h, ref):
    """An untimed run of map_recentre into ref, checked cell by cell and by its header's western edge.
    Returns (whether ref can be trusted, the problems found)."""
    tool = RECENTRE_COMMANDS[0]
    remove_outputs(ref)
    outcome = runner.run(tool, src, w, h, 0, 0, ref)
    if outcome.status != "ok":
        return False, [f"map_recentre failed ({outcome.status}): {runner.stderr_text()}"]
    wrong = recentre_check(src, ref, grid, w)
    if wrong:
        return False, [f"map_recentre's output is wrong: {wrong}"]
    west = header_west(os.path.splitext(ref)[0] + ".hdr")
    if west != GRID_WEST:
        return False, [f"map_recentre's header gives the western edge {west}, not {GRID_WEST}"]
    return True, []


def bench_grid(runner, args, size, grid):
    """Times map_recentre and the commands beside it on one grid, in rotating order. Returns
    (results, problems, notes): problems are misses, notes are the peers' own."""
    src = make_grid(args.data, size, grid, runner.numpy)
    w, h, _ = grid.shape(size)
    notes = []
    nc = None
    if runner.cdo and args.peer_runs > 0:
        nc, why = netcdf_copy(src)
        if why:
            notes.append(f"cdo not run: {why}")
    ref = os.path.join(runner.out_dir, "grid-reference.dat")
    have_ref, problems = grid_reference(runner, grid, src, w, h, ref)
    extra = {"interleave": grid.interleave.upper(), "nc": nc or ""}
    applies = {"gdalwarp": bool(runner.gdalwarp) and args.peer_runs > 0, "cdo": bool(nc), "": True}
    commands = [c for c in with_baseline(RECENTRE_COMMANDS, runner.baseline) if applies[c.needs]]
    results = [Result(c, args.peer_runs if c.role == "peer" else runs_for(args, size)) for c in commands]

    def run_one(r):
        c = r.command
        dst = os.path.join(runner.out_dir, re.sub(r"\W+", "_", f"grid {c.name}") + (
            ".nc" if c.output == "netcdf" else ".dat"))
        remove_outputs(dst)
        # A peer can need memory in proportion to the grid (cdo holds a band's cells as doubles): it runs under
        # a cap, so that it cannot push the machine's other work out.
        group = runner.groups.make(runner.peer_cap) if c.role == "peer" and runner.groups.base else None
        limit_as = runner.peer_cap if c.role == "peer" and not group else None
        try:
            outcome = runner.run(c, src, w, h, 0, 0, dst, group=group, limit_as=limit_as, extra=extra)
        finally:
            if group:
                MemoryGroups.remove(group)
        if outcome.status != "ok":
            capped = c.role == "peer" and (outcome.status == "signal 9" or "memory" in runner.stderr_text().lower())
            r.status = (f"stopped at its {label(runner.peer_cap)} memory cap" if capped
                        else failure_status(runner, c, outcome, w, h))
            remove_outputs(dst)
            return
        r.add(outcome)
        expected = src if c.output == "copy" else ref if c.output == "shift" and have_ref else None
        if expected and not same_bytes(dst, expected):
            r.status = "WRONG OUTPUT" if c.role != "peer" else "cells differ from map_recentre's"
        remove_outputs(dst)

    take_turns(results, run_one)
    remove_outputs(ref)
    notes += [f"{r.command.name}: {r.status}" for r in results if r.command.role == "peer" and r.status != "ok"]
    return results, problems, notes


def grid_ratio(results, r, path="grid", role="copy"):
    against = matching(results, path, role)
    return r.median() / against.median() if against and r.times else None


def check_grid_targets(size, grid, results):
    """(checks, misses) for one grid, as check_targets gives them."""
    checks, misses = [], []
    where = f"{label(size)} {grid.name}"
    for r in results:
        if r.command.role != "peer" and r.status != "ok":
            misses.append(f"{where}: {r.command.name} {r.status}")
    ours = matching(results, "grid", "tool")
    if size < TARGET_FROM or not ours:
        return checks, misses
    x = grid_ratio(results, ours)
    if x is not None and size >= GRID_TARGET_FROM:
        checks.append(("grid", "x cp --reflink=never", f"{x:.2f}", f"≤ {GRID_RATIO_TARGET}", x <= GRID_RATIO_TARGET))
    checks.append(("grid", "peak RSS MiB", mib(ours.rss), f"≤ {GRID_RSS_TARGET // MIB}", ours.rss <= GRID_RSS_TARGET))
    checks += baseline_checks(results, "grid")
    misses += [f"{where}: {measure} {value}, target {target}" for _, measure, value, target, met in checks if not met]
    return checks, misses


GRID_HEAD = ["| map | grid | W x H x bands | command | runs | median s | x cp | peak RSS MiB | group peak MiB | status |",
             "|---|---|---|---|---|---|---|---|---|---|"]


# The netCDF group: classic netCDF files of the climate grids' cells, a variable of float32 steps along an
# unlimited time, moved to GRID_WEST by map_recentre itself, beside cp, nccopy (the floor of a copy through
# the library) and the peers that re-centre netCDF.
NC_VAR = "sst"
NC_RATIO_TARGET = 1.3  # map_recentre's median over cp's, on files of GRID_TARGET_FROM and more
NC_RSS_TARGET = 64 * MIB  # from TARGET_FROM
# SOURCE_DATE_EPOCH for every run: map_recentre stamps its history line with it, so that its outputs come out
# byte for byte the same.
NC_EPOCH = "1799366400"
# The input's own history, which every output that keeps the attribute keeps at its end.
NC_HISTORY = "2027-01-01T00:00:00Z: made by bench.py"
NC_PATH = Path("nc", "netCDF → new file", cgroup=False)
PATH_BY_KEY[NC_PATH.key] = NC_PATH


@dataclasses.dataclass(frozen=True)
class NcGrid:
    key: str
    name: str
    grid: str  # the climate grid (GRIDS) whose cells it holds
    variant: str  # netCDF4-python's format name
    kind: str  # as ncdump -k and the results name it
    gdal: str  # gdal_translate's FORMAT for the variant
    xarray: str  # to_netcdf's format for it
    # Bytes of room after the header (ncks --hdr_pad), so that the longer history fits and every variable stays
    # where it was; the library leaves none, so that the output's cells start 4096 bytes later than the input's.
    room: int = 0
    peers: bool = True  # the peers run on it too
    # netCDF-4 at this deflate level, shuffled, a chunk a step: the first file of its grid copied by nccopy.
    deflate: int = 0
    cpus: str = ""  # taskset -c for every command, tool and peers alike; "": every core
    same_as: str = ""  # the key of the file it runs on, where that is another's
    # map_recentre at least this many times as fast as cdo -z zip_N
    cdo_target: float = 0.0


NC_GRIDS = (
    NcGrid("era", "0.25° daily", "era-bsq", "NETCDF3_64BIT_OFFSET", "CDF-2", "NC2", "NETCDF3_64BIT"),
    NcGrid("tenth", "0.1° steps", "tenth-bsq", "NETCDF3_CLASSIC", "CDF-1", "NC", "NETCDF3_CLASSIC"),
    NcGrid("era-room", "0.25° daily, room in its header", "era-bsq", "NETCDF3_64BIT_OFFSET", "CDF-2", "NC2",
           "NETCDF3_64BIT", room=4096, peers=False),
    NcGrid("nc4", "0.25° daily, deflate 1, shuffle", "era-bsq", "NETCDF4", "netCDF-4", "", "NETCDF4",
           deflate=1, cdo_target=4.0),
    NcGrid("nc4-2cores", "0.25° daily, deflate 1, shuffle, 2 cores", "era-bsq", "NETCDF4", "netCDF-4", "",
           "NETCDF4", deflate=1, cpus="0,1", same_as="nc4", cdo_target=1.6),
)
NC_KEYS = tuple(g.key for g in NC_GRIDS)
# --nc-files takes these names for sets of files; each set is its own part of results.md's netCDF section.
NC_SETS = {"classic": tuple(g.key for g in NC_GRIDS if not g.deflate),
           "netcdf4": tuple(g.key for g in NC_GRIDS if g.deflate)}
GRID_BY_KEY = {g.key: g for g in GRIDS}

# xarray as its users re-centre: roll the dataset with its coordinates so that the column nearest the new
# western edge comes first, then take 360 from the longitudes past the new eastern edge, keeping their attributes.
XARRAY_RECENTRE = (
    "import sys, xarray as xr\n"
    "src, dst, west, fmt = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]\n"
    "ds = xr.open_dataset(src)\n"
    "ds = ds.roll(lon=-int(((ds.lon - west) % 360).argmin()), roll_coords=True)\n"
    "lon = ds.lon.values.copy()\n"
    "lon[lon >= west + 360] -= 360\n"
    "ds.assign_coords(lon=ds.lon.copy(data=lon)).to_netcdf(dst, format=fmt)\n")
# NCO's recipe for a grid from 0 degrees east: the columns from 180 east first, then those from 0 (--msa keeps
# the order of the ranges), then the longitudes past 180 less 360.
NCO_RECENTRE = ('ncks -O --msa -d lon,180.,360. -d lon,0.,179.999 "$1" "$2" && '
                'ncap2 -O -s "where(lon>=180) lon=lon-360" "$2" "$2"')
# The route before map_recentre read netCDF: to ENVI and back through GDAL, one variable.
GDAL_ROUTE = ('gdal_translate -q -of ENVI -a_srs EPSG:4326 "NETCDF:\\"$1\\":$5" "$2.in.map" && '
              '"$3" "$2.in.map" "$2.out.map" ' + str(GRID_WEST) + ' && gdal_translate -q -of netCDF -co FORMAT="$4" '
              '"$2.out.map" "$2"')

NC_COMMANDS = (
    Command("nc", "map_recentre", "tool", words("{recentre} {in} {out} " + str(GRID_WEST))),
    Command("nc", "cp --reflink=never", "copy", words("cp --reflink=never {in} {out}"), output="copy"),
    Command("nc", "pread/write loop", "loop", words("{copy_loop} {in} {out}"), output="copy"),
    # A copy through the library: every header and cell decoded and encoded again, nothing moved.
    Command("nc", "nccopy", "library", words("nccopy {in} {out}"), output="cells", needs="nccopy"),
    Command("nc", "cdo sellonlatbox", "peer", words("cdo -s sellonlatbox,-180,180,-90,90 {in} {out}"),
            output="recentred", needs="cdo"),
    Command("nc", "ncks --msa, ncap2", "peer", ("sh", "-c", NCO_RECENTRE, "sh", "{in}", "{out}"),
            output="recentred", needs="nco"),
    Command("nc", "xarray roll, to_netcdf", "peer",
            ("{python}", "-c", XARRAY_RECENTRE, "{in}", "{out}", str(GRID_WEST), "{xarray_format}"),
            output="recentred", needs="xarray"),
    Command("nc", "gdal_translate, map_recentre, gdal_translate", "peer",
            ("sh", "-c", GDAL_ROUTE, "sh", "{in}", "{out}", "{recentre}", "{gdal_format}", NC_VAR),
            output="recentred", needs="gdal"),
)
# The same on a deflated netCDF-4 file, each writing it deflated at its level ({deflate}) as a user asks: cdo's
# -z zip_N (which has no word for shuffle), NCO's -L (ncap2 keeps what ncks wrote), and xarray's encoding.
# xarray keeps the input's encoding through roll: zlib, complevel and shuffle are put into that, where an
# encoding= argument to to_netcdf would replace it, and missing_value and the chunk shape with it.
XARRAY_DEFLATED = (
    "import sys, xarray as xr\n"
    "src, dst, west, fmt, level = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], int(sys.argv[5])\n"
    "ds = xr.open_dataset(src)\n"
    "ds = ds.roll(lon=-int(((ds.lon - west) % 360).argmin()), roll_coords=True)\n"
    "lon = ds.lon.values.copy()\n"
    "lon[lon >= west + 360] -= 360\n"
    "ds = ds.assign_coords(lon=ds.lon.copy(data=lon))\n"
    "for name in ds.data_vars:\n"
    "    ds[name].encoding.update(zlib=True, complevel=level, shuffle=True)\n"
    "ds.to_netcdf(dst, format=fmt)\n")
NCO_DEFLATED = ('ncks -O -L "$3" --msa -d lon,180.,360. -d lon,0.,179.999 "$1" "$2" && '
                'ncap2 -O -s "where(lon>=180) lon=lon-360" "$2" "$2"')
NC4_COMMANDS = NC_COMMANDS[:4] + (
    Command("nc", "cdo -z zip_1 sellonlatbox", "peer",
            words("cdo -s -z zip_{deflate} sellonlatbox,-180,180,-90,90 {in} {out}"), output="recentred", needs="cdo"),
    Command("nc", "ncks -L 1 --msa, ncap2", "peer", ("sh", "-c", NCO_DEFLATED, "sh", "{in}", "{out}", "{deflate}"),
            output="recentred", needs="nco"),
    Command("nc", "xarray roll, to_netcdf zlib 1 shuffle", "peer",
            ("{python}", "-c", XARRAY_DEFLATED, "{in}", "{out}", str(GRID_WEST), "{xarray_format}", "{deflate}"),
            output="recentred", needs="xarray"),
)
NC_HEAD = ["| map | file | W x H x steps | variant | command | runs | median s | x cp | x nccopy | x cdo | "
           "peak RSS MiB | group peak MiB | status |", "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]


def have_module(python, name):
    return subprocess.run([python, "-c", f"import {name}"], capture_output=True).returncode == 0


def nc_needs(runner):
    """Which of the netCDF group's commands can run here."""
    return {"": True, "nccopy": bool(shutil.which("nccopy")), "cdo": bool(runner.cdo),
            "nco": bool(shutil.which("ncks") and shutil.which("ncap2")),
            "xarray": have_module(sys.executable, "xarray"), "gdal": bool(shutil.which("gdal_translate")),
            "taskset": bool(shutil.which("taskset"))}


def nc_shape(size, nc):
    """(W, H, steps) at a size: the climate grid's."""
    return GRID_BY_KEY[nc.grid].shape(size)


def make_nc(data, size, nc):
    """The file, made once per size by the netCDF library from the climate grid's cells (its bands are the
    steps), with the attributes a CF file has. Returns its path."""
    import netCDF4
    import numpy as np
    grid = GRID_BY_KEY[nc.grid]
    w, h, steps = grid.shape(size)
    path = os.path.join(data, f"nc-{label(size).replace(' ', '')}-{nc.same_as or nc.key}.nc")
    if os.path.exists(path):
        return path
    tmp = path + ".part"
    if nc.deflate:
        # Through the library: every variable deflated and shuffled, sst a step a chunk, the coordinates a chunk
        # each; nothing else changed.
        same = next(g for g in NC_GRIDS if g.grid == nc.grid and not g.room and not g.deflate)
        subprocess.run(["nccopy", "-k", "nc4", f"-d{nc.deflate}", "-s", "-c", f"time/1,lat/{h},lon/{w}",
                        make_nc(data, size, same), tmp], check=True, capture_output=True)
        os.replace(tmp, path)
        return path
    if nc.room:
        # The same file with room after its header; -h: no line of ncks's own in its history.
        same = next(g for g in NC_GRIDS if g.grid == nc.grid and not g.room)
        subprocess.run(["ncks", "-O", "-h", f"--hdr_pad={nc.room}", make_nc(data, size, same), tmp], check=True,
                       capture_output=True)
        os.replace(tmp, path)
        return path
    # The grid's cells, not its header: rewriting that would make its netCDF copy for cdo look stale.
    body = grid_body_path(data, size, grid)
    grid_body(body, grid.bytes(size), grid, True)
    ds = netCDF4.Dataset(tmp, "w", format=nc.variant)
    ds.set_fill_off()
    ds.Conventions = "CF-1.8"
    ds.title = f"benchmark file, {nc.name}"
    ds.history = NC_HISTORY
    ds.createDimension("time", None)
    ds.createDimension("lat", h)
    ds.createDimension("lon", w)
    attrs = {"time": {"standard_name": "time", "units": "days since 2000-01-01", "calendar": "standard", "axis": "T"},
             "lat": {"standard_name": "latitude", "units": "degrees_north", "axis": "Y"},
             "lon": {"standard_name": "longitude", "units": "degrees_east", "axis": "X"}}
    for name, a in attrs.items():
        v = ds.createVariable(name, "f8", (name,))
        v.setncatts(a)
    cells = ds.createVariable(NC_VAR, "f4", ("time", "lat", "lon"), fill_value=np.float32(1e20))
    cells.setncatts({"standard_name": "sea_surface_temperature", "long_name": "sea surface temperature",
                     "units": "degC", "missing_value": np.float32(1e20)})
    # Cell centres from 0 degrees east and from the north, as the ENVI grids' map info says.
    ds["lon"][:] = (np.arange(w) + 0.5) * (360 / w)
    ds["lat"][:] = 90 - (np.arange(h) + 0.5) * (180 / h)
    band = np.memmap(body, grid.dtype, "r", shape=(steps, h, w))
    for t in range(steps):
        ds["time"][t] = t
        cells[t] = band[t]
    ds.close()
    os.replace(tmp, path)
    return path


def nc_open(path):
    import netCDF4
    ds = netCDF4.Dataset(path)
    ds.set_auto_maskandscale(False)
    return ds


def nc_same(a, b):
    """Whether two arrays hold the same values bit for bit, whatever their byte order."""
    import numpy as np
    if a.shape != b.shape or a.dtype.kind != b.dtype.kind or a.dtype.itemsize != b.dtype.itemsize:
        return False
    raw = np.dtype(f"<u{a.dtype.itemsize}") if a.dtype.kind == "f" else a.dtype.newbyteorder("<")
    as_raw = [np.ascontiguousarray(x, dtype=x.dtype.newbyteorder("<")).view(raw) for x in (a, b)]
    return np.array_equal(*as_raw)


def wrapped_lon(lon, shift):
    """The longitudes as a re-centre to GRID_WEST writes them: rolled by shift columns, past the new eastern
    edge less 360."""
    import numpy as np
    want = np.roll(lon, -shift)
    return np.where(want >= GRID_WEST + 360, want - 360, want) if shift else want


def nc_axis_check(name, got, want):
    """(problem, remark) for a coordinate: bit for bit, or within 1e-9 degrees (a writer that computes its
    own), or wrong."""
    import numpy as np
    if got.shape != want.shape:
        return f"{got.size} values of {name}, not {want.size}", None
    if nc_same(got, want):
        return None, None
    off = np.abs(got.astype(np.float64) - want)
    if off.max() <= 1e-9:
        return None, f"{name} within {off.max():.1g} of the exact values, not bit for bit"
    k = int(np.argmax(off))
    return f"{name}[{k}] is {got[k]!r}, not {want[k]!r}", None


def nc_cells_check(src, out, shift):
    """Whether out holds the input's cells moved by shift columns (0: as they are), with its longitudes and
    latitudes; rows stored south first, or the steps as one variable each (GDAL's Band1 ...), are read so
    and said. Returns (problems, remarks)."""
    import numpy as np
    a, b = nc_open(src), nc_open(out)
    remarks = []
    try:
        lon = a["lon"][:]
        if "lon" not in b.variables:
            return ["no lon variable"], remarks
        problem, remark = nc_axis_check("lon", b["lon"][:], wrapped_lon(lon, shift))
        if problem:
            return [problem], remarks
        remarks += [remark] if remark else []
        lat, flip = a["lat"][:], False
        got = b["lat"][:] if "lat" in b.variables else None
        if got is None:
            return ["no lat variable"], remarks
        if got.shape == lat.shape and not np.allclose(got, lat, rtol=0, atol=1e-9) and np.allclose(got[::-1], lat, rtol=0, atol=1e-9):
            flip = True
            got = got[::-1]
            remarks.append("rows stored south first")
        problem, remark = nc_axis_check("lat", got, lat)
        if problem:
            return [problem], remarks
        remarks += [remark] if remark else []
        steps = a[NC_VAR].shape[0]
        if NC_VAR in b.variables:
            if b[NC_VAR].dimensions != a[NC_VAR].dimensions:
                return [f"{NC_VAR} on {b[NC_VAR].dimensions}, not {a[NC_VAR].dimensions}"], remarks

            def step(t):
                return b[NC_VAR][t]
        elif f"Band{steps}" in b.variables:
            remarks.append(f"{NC_VAR} written as {steps} variables, one a step (Band1 ...)")

            def step(t):
                return b[f"Band{t + 1}"][:]
        else:
            return [f"no variable {NC_VAR}"], remarks
        for t in range(steps):
            want = np.roll(a[NC_VAR][t], -shift, axis=-1)
            cells = step(t)
            cells = cells[::-1] if flip else cells
            if cells.dtype.kind != want.dtype.kind or cells.dtype.itemsize != want.dtype.itemsize:
                return [f"{NC_VAR} is {cells.dtype}, not {want.dtype}"], remarks
            if not nc_same(cells, want):
                if cells.shape != want.shape:
                    return [f"step {t} is {cells.shape}, not {want.shape}"], remarks
                y, x = np.argwhere(cells != want)[0]
                return [f"step {t}, row {y}, column {x} is {cells[y, x]!r}, not {want[y, x]!r}"], remarks
        if "time" in b.variables and not nc_same(b["time"][:], a["time"][:]):
            return ["time's values differ"], remarks
    finally:
        a.close()
        b.close()
    return [], remarks


def listed(names, most=4):
    names = list(names)
    return ", ".join(names[:most]) + (f" and {len(names) - most} more" if len(names) > most else "")


def nc_changes(src, out):
    """What out changes of the input's make-up besides the cells and longitudes: variant, dimensions,
    variables, attributes. The history is expected to gain one line at its head. Returns remarks."""
    a, b = nc_open(src), nc_open(out)
    remarks = []
    try:
        if b.file_format != a.file_format:
            remarks.append(f"written as {b.file_format}, not {a.file_format}")
        for name, d in a.dimensions.items():
            e = b.dimensions.get(name)
            if e is None:
                remarks.append(f"dimension {name} dropped")
            elif len(e) != len(d):
                remarks.append(f"dimension {name} {len(e)} long, not {len(d)}")
            elif e.isunlimited() != d.isunlimited():
                remarks.append(f"{name} made {'unlimited' if e.isunlimited() else 'fixed'}")
        dropped = [v for v in a.variables if v not in b.variables]
        added = [v for v in b.variables if v not in a.variables]
        if dropped:
            remarks.append(f"drops {len(dropped)} of {len(a.variables)} variables ({listed(dropped)})")
        if added:
            remarks.append(f"adds {len(added)} variable{'s' if len(added) > 1 else ''} ({listed(added)})")
        pairs = [(None, a, b)] + [(v, a[v], b[v]) for v in a.variables if v in b.variables]
        for name, x, y in pairs:
            where = f"{name}'s" if name else "global"
            if name and (x.dtype != y.dtype or x.dimensions != y.dimensions):
                remarks.append(f"{name} is {y.dtype} on {y.dimensions}, not {x.dtype} on {x.dimensions}")
            ax, ay = x.ncattrs(), y.ncattrs()
            gone = [k for k in ax if k not in ay]
            new = [k for k in ay if k not in ax]
            changed = [k for k in ax if k in ay and k != "history" and str(x.getncattr(k)) != str(y.getncattr(k))]
            for what, names in (("drops", gone), ("adds", new), ("changes", changed)):
                if names:
                    remarks.append(f"{what} {where} {listed(names)}")
            if not gone and not new and ax != ay:
                remarks.append(f"{where} attributes in another order")
            if "history" in ax and "history" in ay:
                old, now = x.getncattr("history"), y.getncattr("history")
                if now != old and not now.endswith("\n" + old):
                    remarks.append("the old history not kept at the end of the new")
        if a.data_model.startswith("NETCDF4") and b.data_model.startswith("NETCDF4"):
            remarks += nc_coding_changes(a, b)
    finally:
        a.close()
        b.close()
    return remarks


def nc_storage_changes(src, out):
    """nc_coding_changes of two files by name."""
    a, b = nc_open(src), nc_open(out)
    try:
        return nc_coding_changes(a, b)
    finally:
        a.close()
        b.close()


def chunks_text(chunking):
    return chunking if isinstance(chunking, str) else " x ".join(str(n) for n in chunking)


def nc_coding_changes(a, b):
    """What b changes of a's storage, variable by variable: chunk shape, byte order and each filter
    (deflate and its level, shuffle, fletcher32, any other netCDF4-python names), as filters() and
    chunking() read them."""
    remarks = []
    names = {"zlib": "deflate"}
    for name in [v for v in a.variables if v in b.variables]:
        x, y = a[name], b[name]
        fx, fy = x.filters() or {}, y.filters() or {}
        for key in sorted(set(fx) | set(fy)):
            if key != "complevel" and bool(fx.get(key)) != bool(fy.get(key)):
                remarks.append(f"{name}'s {names.get(key, key)} {'on' if fy.get(key) else 'off'}, the input's "
                               f"{'on' if fx.get(key) else 'off'}")
        if fx.get("zlib") and fy.get("zlib") and fx.get("complevel") != fy.get("complevel"):
            remarks.append(f"{name}'s deflate level {fy.get('complevel')}, not {fx.get('complevel')}")
        if x.chunking() != y.chunking():
            remarks.append(f"{name}'s chunks {chunks_text(y.chunking())}, not {chunks_text(x.chunking())}")
        if x.endian() != y.endian():
            remarks.append(f"{name} {y.endian()}-endian, not {x.endian()}")
    return remarks


def nc_coding(path):
    """sst's filters and chunks as the results name them: "deflate 1, shuffle, chunks 1 x 720 x 1440"."""
    with nc_open(path) as ds:
        v = ds[NC_VAR]
        f = v.filters() or {}
        said = [f"deflate {f['complevel']}" if f.get("zlib") else "not deflated"]
        said += [k for k in sorted(f) if k not in ("zlib", "complevel") and f[k]]
        return ", ".join(said + [f"chunks {chunks_text(v.chunking())}"])


def nc_row_bytes(path):
    """The bytes of one decoded row of sst's chunks along the longitude: a chunk's extent in every other
    dimension by the whole longitude axis, in whole chunks; 0 where it is not chunked."""
    with nc_open(path) as ds:
        v = ds[NC_VAR]
        chunks = v.chunking()
        if isinstance(chunks, str):
            return 0
        at = v.dimensions.index("lon")
        n = v.dtype.itemsize
        for d, (c, extent) in enumerate(zip(chunks, v.shape)):
            n *= -(-extent // c) * c if d == at else c
        return n


def nc_remove(dst):
    """An output and whatever its command wrote beside it."""
    for path in [dst] + glob.glob(glob.escape(dst) + ".*"):
        if os.path.exists(path):
            os.remove(path)


def nc_reference(runner, tool, src, dst, ref, shift, env, extra):
    """The tool's untimed run into dst, the name its timed runs write, so that its history comes out the same;
    checked in full, then kept at ref. Returns (whether ref can be trusted, the problems found)."""
    nc_remove(dst)
    outcome = runner.run(tool, src, 1, 1, 0, 0, dst, env=env, extra=extra)
    if outcome.status != "ok":
        return False, [f"map_recentre failed ({outcome.status}): {runner.stderr_text()}"]
    problems, remarks = nc_cells_check(src, dst, shift)
    problems += remarks + nc_changes(src, dst)
    with nc_open(src) as ds:
        old = ds.getncattr("history")
    with nc_open(dst) as ds:
        history = ds.getncattr("history") if "history" in ds.ncattrs() else ""
    # One line put first: the time in UTC, a colon and the command line as run.
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: \S*map_recentre \S+ \S+ " + str(GRID_WEST) + "\n"
                        + re.escape(old), history):
        problems.append(f"its history is {history!r}")
    if problems:
        nc_remove(dst)
        return False, [f"map_recentre's output is wrong: {p}" for p in problems]
    os.replace(dst, ref)
    return True, []


def bench_nc(runner, args, size, nc, needs):
    """Times map_recentre and the commands beside it on one netCDF file, in rotating order. Returns
    (results, problems, notes)."""
    src = make_nc(args.data, size, nc)
    w, _, _ = nc_shape(size, nc)
    shift = w // 2  # from 0 degrees east to -180
    env = dict(os.environ, SOURCE_DATE_EPOCH=NC_EPOCH)
    extra = {"xarray_format": nc.xarray, "gdal_format": nc.gdal, "deflate": nc.deflate, "cpus": nc.cpus}
    ref = os.path.join(runner.out_dir, "nc-reference.nc")
    tool_dst = os.path.join(runner.out_dir, "nc-map_recentre.nc")
    commands = [c for c in with_baseline(NC4_COMMANDS if nc.deflate else NC_COMMANDS, runner.baseline)
                if needs[c.needs] and (c.role != "peer" or (args.peer_runs > 0 and nc.peers))]
    if nc.cpus:
        # Every command, the copies too, on the same cores; their children inherit them.
        commands = [dataclasses.replace(c, stages=("taskset", "-c", "{cpus}") + c.stages) for c in commands]
    have_ref, problems = nc_reference(runner, commands[0], src, tool_dst, ref, shift, env, extra)

    def runs(c):
        if c.role == "peer":
            return args.peer_runs
        if nc.deflate and c.role == "library":
            # A copy through the library pays the codec as the peers do: as few runs as they take.
            return max(1, args.peer_runs)
        return runs_for(args, size)

    results = [Result(c, runs(c)) for c in commands]
    remarks = {}

    def run_one(r):
        c = r.command
        dst = tool_dst if c.role == "tool" else os.path.join(runner.out_dir, re.sub(r"\W+", "_", f"nc {c.name}") + ".nc")
        nc_remove(dst)
        group = runner.groups.make(runner.peer_cap) if c.role == "peer" and runner.groups.base else None
        limit_as = runner.peer_cap if c.role == "peer" and not group else None
        try:
            outcome = runner.run(c, src, 1, 1, 0, 0, dst, group=group, limit_as=limit_as, env=env, extra=extra)
        finally:
            if group:
                MemoryGroups.remove(group)
        if outcome.status != "ok":
            capped = c.role == "peer" and (outcome.status == "signal 9" or "memory" in runner.stderr_text().lower())
            r.status = (f"stopped at its {label(runner.peer_cap)} memory cap" if capped
                        else failure_status(runner, c, outcome, 0, 0))
            nc_remove(dst)
            return
        r.add(outcome)
        if c.output == "copy" or (c.role == "tool" and have_ref):
            if not same_bytes(dst, src if c.output == "copy" else ref):
                r.status = "WRONG OUTPUT"
        else:
            wrong, notes = nc_cells_check(src, dst, 0 if c.output == "cells" else shift)
            changes = nc_changes(src, dst)
            if c.name not in remarks:
                remarks[c.name] = notes + changes
            # A copy through the library keeps every filter and chunk shape, as the tool must.
            storage = nc_storage_changes(src, dst) if c.role != "peer" and nc.deflate else []
            if wrong:
                r.status = "WRONG OUTPUT" if c.role != "peer" else f"wrong: {wrong[0]}"
            elif storage:
                r.status = f"WRONG OUTPUT: {storage[0]}"
        nc_remove(dst)

    take_turns(results, run_one)
    nc_remove(ref)
    notes = [f"{name}: {'; '.join(said)}" for name, said in remarks.items() if said]
    notes += [f"{r.command.name}: {r.status}" for r in results if r.command.role == "peer" and r.status != "ok"]
    return results, problems, notes


def cdo_result(results):
    return next((r for r in results if r.command.needs == "cdo" and r.times), None)


def check_nc_targets(size, nc, results, row_bytes):
    """(checks, misses) for one netCDF file, as check_targets gives them; row_bytes: a decoded row of its
    chunks along the longitude."""
    checks, misses = [], []
    where = f"{label(size)} {nc.name}"
    for r in results:
        if r.command.role != "peer" and r.status != "ok":
            misses.append(f"{where}: {r.command.name} {r.status}")
    ours = matching(results, "nc", "tool")
    if size < TARGET_FROM or not ours:
        return checks, misses
    x = grid_ratio(results, ours, "nc")
    if nc.deflate:
        cdo = cdo_result(results)
        if size >= GRID_TARGET_FROM and cdo:
            speed = cdo.median() / ours.median()
            checks.append(("nc", f"{cdo.command.name}'s median / map_recentre's", f"{speed:.2f}",
                           f"≥ {nc.cdo_target}", speed >= nc.cdo_target))
        elif size >= GRID_TARGET_FROM and any(r.command.needs == "cdo" for r in results):
            # Left out where cdo is not installed or the peers do not run; a cdo that failed leaves it unchecked.
            misses.append(f"{where}: not checked against cdo, which failed")
        # The rows in flight, and one row of decoded chunks however large.
        limit = NC_RSS_TARGET + row_bytes
        checks.append(("nc", "peak RSS MiB", mib(ours.rss), f"≤ {mib(limit)} (64 + a row of chunks)",
                       ours.rss <= limit))
    else:
        if x is not None and size >= GRID_TARGET_FROM:
            checks.append(("nc", "x cp --reflink=never", f"{x:.2f}", f"≤ {NC_RATIO_TARGET}", x <= NC_RATIO_TARGET))
        checks.append(("nc", "peak RSS MiB", mib(ours.rss), f"≤ {NC_RSS_TARGET // MIB}", ours.rss <= NC_RSS_TARGET))
    checks += baseline_checks(results, "nc")
    misses += [f"{where}: {measure} {value}, target {target}" for _, measure, value, target, met in checks if not met]
    return checks, misses


def version_line(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = (done.stdout or done.stderr).strip().splitlines()
    return lines[0] if lines else None


def grid_intro(runner, args, grid_sizes):
    """What the map_recentre group times, as the results say it."""
    gdalwarp = next(c for c in RECENTRE_COMMANDS if c.needs == "gdalwarp")
    cdo = next(c for c in RECENTRE_COMMANDS if c.needs == "cdo")
    cap = (f"a cgroup v{runner.groups.version} group capped at {label(runner.peer_cap)}" if runner.groups.base
           else f"RLIMIT_AS of {label(runner.peer_cap)} (no control group could be made)")
    return [
        f"Global ENVI grids of {GRID_ROWS} rows a band, and climate grids of short rows and many bands (their W x H "
        f"fixed, their bands those at 1 GiB, fewer below), from 0° east, little-endian, moved to {GRID_WEST} (half the "
        f"columns) into a new file: `map_recentre IN OUT {GRID_WEST}`, beside `cp --reflink=never IN OUT` (the base "
        "of x cp), the pread/write loop, and the peers. Medians of "
        + ", ".join(f"{runs_for(args, size)} runs at {label(size)}" for size in grid_sizes)
        + f"; gdalwarp and cdo, much slower, {args.peer_runs} runs each, in the same rotation. The three float32 "
        "grids are one file's bytes (hard links), read as each layout.",
        "Checks: map_recentre's untimed first run against "
        + ("numpy's roll of every row" if runner.numpy else "sampled cells (numpy is not installed)")
        + " and its header's western edge; every timed output byte for byte, map_recentre's with that run, "
        "the copies' with the input, gdalwarp's with map_recentre's; cdo's (netCDF) only by its exit status.",
        (f"gdalwarp ({version_line(['gdalinfo', '--version'])}): `{' '.join(gdalwarp.stages)}`, its default "
         "warp options (nearest neighbour, one thread); `-ts` keeps the grid's size, without it gdalwarp makes "
         "square cells." if runner.gdalwarp else "gdalwarp: not installed, not run."),
        (f"cdo ({version_line(['cdo', '--version'])}): `{' '.join(cdo.stages)}`, on the grid as netCDF, "
         "converted once, untimed, by `gdal_translate -of netCDF -co FORMAT=NC2` (one variable a band)."
         if runner.cdo else "cdo: not installed, not run."),
        f"gdalwarp and cdo run in {cap}, so that neither can push the machine's other work out; a peer stopped "
        "there is shown so. Peak RSS and group peak: the measured command's own.",
    ]


def xarray_version():
    """Debian's python3-xarray calls itself 999 at run time: its package's version instead."""
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "python3-xarray"], capture_output=True, text=True)
    if done.returncode == 0 and done.stdout:
        return f"xarray {done.stdout} (Debian's python3-xarray)"
    return version_line([sys.executable, "-c", "import xarray; print('xarray', xarray.__version__)"])


def nc_intro(runner, args, sizes, needs):
    """What the netCDF group times, as the results say it; the section stands alone, as a run of this group
    alone puts it in place of the last one's."""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    cap = (f"a cgroup v{runner.groups.version} group capped at {label(runner.peer_cap)}" if runner.groups.base
           else f"RLIMIT_AS of {label(runner.peer_cap)} (no control group could be made)")
    shown = {"cdo": version_line(["cdo", "--version"]), "nco": version_line(["ncks", "--version"]),
             "xarray": xarray_version(), "gdal": version_line(["gdalinfo", "--version"]),
             "nccopy": version_line(["nc-config", "--version"]) or "netCDF-C"}
    lines = [
        f"Machine: {cpu()}, {os.cpu_count()} cores, {memory / GIB:.0f} GiB, {platform.system()} {platform.release()}; "
        f"{coreutils()}. map_recentre built from {source_version()}; files on {filesystem(args.data)}, inputs in "
        f"the page cache. Run {time.strftime('%Y-%m-%d %H:%M')}, load average {load_average()} at the start.",
        "",
        "Classic netCDF files made by the netCDF library (netCDF4-python) from the cells of the climate grids "
        f"`era-bsq` and `tenth-bsq` above: one float32 variable `{NC_VAR}(time, lat, lon)` (big-endian, as netCDF "
        "stores it; `_FillValue` and `missing_value` 1e20) along an unlimited `time`, so that each record holds a "
        "step of it and a step of `time` (double), and the coordinates `time`, `lat`, `lon` (double, from 0° east "
        "and from the north), with CF attributes and a global `history`. Each is moved to "
        f"{GRID_WEST} (half the columns) into a new file, beside the copies and the peers, in the same rotating "
        "order: medians of " + ", ".join(f"{runs_for(args, size)} runs at {label(size)}" for size in sizes)
        + f" for map_recentre and the copies, {args.peer_runs} for each peer; os.sync() before every run. "
        "The library leaves no room after a header, so map_recentre's longer history moves every variable of its "
        "output 4096 bytes on from where it lies in the input; the third file is the first with 4096 bytes of room "
        "after its header (`ncks -h --hdr_pad=4096`), so that every variable stays where it was: map_recentre and "
        "the copies only. "
        "x cp: the median over cp's on the same file in the same run; x nccopy: over nccopy's.",
        "",
        "| command | what it is |",
        "|---|---|",
        f"| map_recentre | `map_recentre IN OUT {GRID_WEST}` |",
        "| cp --reflink=never | `cp --reflink=never IN OUT`: the base of x cp |",
        "| pread/write loop | `copy_loop IN OUT`: the same bytes through a process, 128 KiB a call |",
        f"| nccopy | `nccopy IN OUT` ({shown['nccopy']}): a copy through the library, nothing moved, the floor of a "
        "tool that reads and writes netCDF through it |",
        f"| cdo sellonlatbox | `cdo -s sellonlatbox,-180,180,-90,90 IN OUT` ({shown['cdo']}) |",
        f"| ncks --msa, ncap2 | `{cell(NCO_RECENTRE)}` (sh -c, $1 IN, $2 OUT; {shown['nco']}) |",
        f"| xarray roll, to_netcdf | `open_dataset`, `roll(lon=..., roll_coords=True)`, 360 taken from the "
        f"longitudes past 180 with their attributes kept, `to_netcdf` in the input's variant ({shown['xarray']}) |",
        "| gdal_translate, map_recentre, gdal_translate | the route before map_recentre read netCDF: "
        f"`gdal_translate -of ENVI -a_srs EPSG:4326 NETCDF:\"IN\":{NC_VAR}`, map_recentre, `gdal_translate -of "
        f"netCDF -co FORMAT=NC2` (NC for CDF-1) ({shown['gdal']}) |",
        "",
        "Checks: map_recentre's untimed first run, into the name its timed runs write and with SOURCE_DATE_EPOCH "
        "set, so that its history line comes out the same, is read back with netCDF4-python: every cell of "
        f"`{NC_VAR}` equal to numpy's roll of the input's, bit for bit, the longitudes rolled and those past 180 less "
        "360, bit for bit, `lat` and `time` as they were, every dimension, variable and attribute as it was but "
        "for one line put first in `history`. Every timed output of map_recentre is then compared with it byte "
        "for byte, the copies' with the input. nccopy's and every peer's, every run, are read back the same way: "
        "their cells, longitudes and latitudes (rows stored south first, or steps stored one a variable, are read "
        "so and said), and what else they change of the file's make-up is listed below the table; a peer whose "
        "cells or axes are wrong is marked so.",
        f"Peak RSS: the command's own (for a sh -c of several steps, the largest step's). The peers run in {cap}, "
        "so that none can push the machine's other work out; group peak: that group's.",
    ]
    missing = [k for k, ok in needs.items() if not ok]
    if missing:
        lines.append(f"Not installed here, so not run: {', '.join(missing)}.")
    return lines


def nc4_intro(runner, args, sizes, needs):
    """What the netCDF-4 rows time, as the results say it; their part of the section stands alone, as a run of
    them alone puts it in place of the last one's."""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    cap = (f"a cgroup v{runner.groups.version} group capped at {label(runner.peer_cap)}" if runner.groups.base
           else f"RLIMIT_AS of {label(runner.peer_cap)} (no control group could be made)")
    hdf5 = subprocess.run([sys.executable, "-c", "import netCDF4; print(netCDF4.__hdf5libversion__)"],
                          capture_output=True, text=True).stdout.strip() or "unknown"
    shown = {"cdo": version_line(["cdo", "--version"]), "nco": version_line(["ncks", "--version"]),
             "xarray": xarray_version(), "nccopy": version_line(["nc-config", "--version"]) or "netCDF-C"}
    two = next(g for g in NC_GRIDS if g.cpus)
    first = [g for g in NC_GRIDS if g.deflate and not g.cpus][0]
    cdo, nco, xarray = (next(c for c in NC4_COMMANDS if c.needs == n) for n in ("cdo", "nco", "xarray"))
    lines = [
        f"Machine: {cpu()}, {os.cpu_count()} cores, {memory / GIB:.0f} GiB, {platform.system()} {platform.release()}; "
        f"{coreutils()}; {shown['nccopy']}, HDF5 {hdf5}. map_recentre built from {source_version()}; files on "
        f"{filesystem(args.data)}, inputs in the page cache. Run {time.strftime('%Y-%m-%d %H:%M')}, load average "
        f"{load_average()} at the start. The machine is shared: the load of each file's runs is below the table.",
        "",
        "A netCDF-4 copy of the 0.25° daily file above, made once by the library: `nccopy -k nc4 "
        f"-d{first.deflate} -s -c time/1,lat/H,lon/W`, every variable deflated at level {first.deflate} and shuffled, "
        f"`{NC_VAR}` a step a chunk (720 x 1440 float32 cells, 3.96 MiB decoded), each coordinate one chunk; "
        f"its cells are the classic file's, little-endian. It is moved to {GRID_WEST} (half the columns) into a new "
        "file, beside the copies and the peers, each asked to write deflate "
        f"{first.deflate} as the input is, in the same rotating order: twice, on every core ({os.cpu_count()}), and "
        f"on two (`taskset -c {two.cpus}` before every command, the copies and the peers too; their children "
        "inherit it). Medians of " + ", ".join(f"{runs_for(args, size)} runs at {label(size)}" for size in sizes)
        + f" for map_recentre, cp and the copy loop, {max(1, args.peer_runs)} for nccopy and {args.peer_runs} for "
        "each peer, which decode and encode every chunk in one thread; os.sync() before every run. x cp, x nccopy "
        "and x cdo: the median over cp's, nccopy's and cdo's on the same file in the same run (below 1: faster).",
        "",
        "| command | what it is |",
        "|---|---|",
        f"| map_recentre | `map_recentre IN OUT {GRID_WEST}` |",
        "| cp --reflink=never | `cp --reflink=never IN OUT`: the base of x cp |",
        "| pread/write loop | `copy_loop IN OUT`: the same bytes through a process, 128 KiB a call |",
        f"| nccopy | `nccopy IN OUT` ({shown['nccopy']}): a copy through the library, which keeps the input's "
        "filters and chunks: every chunk inflated and deflated again, nothing moved, the floor of a tool that reads "
        "and writes the file through it |",
        f"| {cdo.name} | `{' '.join(cdo.stages).format(deflate=first.deflate, **{'in': 'IN', 'out': 'OUT'})}` "
        f"({shown['cdo']}); CDO has no word for shuffle |",
        f"| {nco.name} | `{cell(NCO_DEFLATED)}` (sh -c, $1 IN, $2 OUT, $3 {first.deflate}; ncap2 keeps what ncks "
        f"wrote; {shown['nco']}) |",
        f"| {xarray.name} | as on the classic files, then `encoding.update(zlib=True, complevel={first.deflate}, "
        "shuffle=True)` on each data variable and `to_netcdf` as netCDF-4: roll keeps the input's encoding, chunk "
        "shape too, where an `encoding=` argument to `to_netcdf` would replace it, `missing_value` with it "
        f"({shown['xarray']}) |",
        "",
        "Checks: as on the classic files, every cell of `sst` equal to numpy's roll of the input's, bit for bit, "
        "the longitudes and the rest of the file's make-up too; and with netCDF4-python's `filters()` and "
        "`chunking()`, every variable's deflate and its level, shuffle, fletcher32, chunk shape and byte order as "
        "the input's. map_recentre's untimed first run is checked so, and every timed output of it is then the same "
        "bytes; nccopy's and every peer's are checked so every run. A change of those is a failure for "
        "map_recentre and nccopy and is listed below the table for a peer.",
        f"Peak RSS: the command's own (for a sh -c of several steps, the largest step's). The peers run in {cap}; "
        "group peak: that group's.",
    ]
    missing = [k for k, ok in needs.items() if not ok and k != "gdal"]
    if missing:
        lines.append(f"Not installed here, so not run: {', '.join(missing)}.")
    return lines


def load_average():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def cpu():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown CPU"


def filesystem(path):
    """The file system under path, as findmnt names it (stat -f only knows the ext family as one)."""
    try:
        out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE,TARGET", "-T", path], capture_output=True,
                             text=True).stdout.split()
        if len(out) == 3:
            return f"{out[0]} ({out[1]} on {out[2]})"
        return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def pipe_max():
    try:
        with open("/proc/sys/fs/pipe-max-size") as f:
            return f"pipe-max-size {int(f.read()) // KIB} KiB"
    except (OSError, ValueError):
        return "pipe-max-size unknown"


def source_version():
    """The commit the tool was built from, and whether its sources differ from it (the results written
    here do not count)."""
    root = os.path.dirname(HERE)
    try:
        commit = subprocess.run(["git", "-C", root, "describe", "--always"], capture_output=True, text=True).stdout
        changed = subprocess.run(["git", "-C", root, "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                                 capture_output=True, text=True).stdout
    except OSError:
        return "an unknown commit"
    if not commit.strip():
        return "an unknown commit"
    return commit.strip() + (" with uncommitted changes to its sources" if changed.strip() else "")


def coreutils():
    out = subprocess.run(["cp", "--version"], capture_output=True, text=True).stdout.splitlines()
    return out[0] if out else "cp"


def chart(path, table, sizes, grid_table, grid_sizes):
    """Ratio to the matching command, per shape, one panel per target row; map_recentre's to cp, per grid, in
    the last."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "chart skipped: python3-matplotlib is not installed"
    shown = [s for s in sizes if s >= TARGET_FROM] or sizes
    fig, axes = plt.subplots(3, 2, figsize=(13, 12.5))
    for ax in axes.flat[len(RATIO_TARGETS):]:
        ax.set_visible(False)
    for ax, (key, role, limits) in zip(axes.flat, RATIO_TARGETS):
        if not shown:
            # map_recentre's group alone: only its panel.
            ax.set_visible(False)
            continue
        names = [s.name for s in SHAPES if key in s.paths]
        width = 0.8 / len(shown)
        against_name = next(c.name for c in COMMANDS if c.path == key and c.role == role)
        for i, size in enumerate(shown):
            xs, ys = [], []
            for j, name in enumerate(names):
                results = table.get((size, name), [])
                ours, against = matching(results, key, "tool"), matching(results, key, role)
                if ours and against:
                    xs.append(j - 0.4 + (i + 0.5) * width)
                    ys.append(ours.median() / against.median())
            ax.bar(xs, ys, width, label=label(size))
        for j, name in enumerate(names):
            if name in limits:
                ax.hlines(limits[name], j - 0.4, j + 0.4, colors="black", linestyles="dotted", linewidth=1.5)
        ax.axhline(1.0, color="grey", linewidth=1)
        ax.set_xticks(range(len(names)), names)
        ax.set_title(f"{PATH_BY_KEY[key].title}: map_shift / {against_name}")
        ax.set_ylabel("ratio of medians (dotted: target)")
        ax.grid(True, axis="y", alpha=0.3)
        ax.legend(fontsize=8, loc="lower right", framealpha=0.9)
    if grid_table:
        grid_panel(axes.flat[len(RATIO_TARGETS)], grid_table, grid_sizes)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return f"chart written to {os.path.relpath(path)}"


def grid_panel(ax, grid_table, grid_sizes):
    ax.set_visible(True)
    names = [g for g in GRIDS if any(key == g.key for _, key in grid_table)]
    shown = [s for s in grid_sizes if s >= GRID_TARGET_FROM] or grid_sizes
    width = 0.8 / len(shown)
    for i, size in enumerate(shown):
        xs, ys = [], []
        for j, grid in enumerate(names):
            results = grid_table.get((size, grid.key), [])
            ours = matching(results, "grid", "tool")
            x = grid_ratio(results, ours) if ours else None
            if x:
                xs.append(j - 0.4 + (i + 0.5) * width)
                ys.append(x)
        ax.bar(xs, ys, width, label=label(size))
    ax.hlines([GRID_RATIO_TARGET] * len(names), [j - 0.4 for j in range(len(names))],
              [j + 0.4 for j in range(len(names))], colors="black", linestyles="dotted", linewidth=1.5)
    ax.axhline(1.0, color="grey", linewidth=1)
    ax.set_xticks(range(len(names)), [g.name.replace(", ", "\n") for g in names])
    ax.set_title("map_recentre, file → new file: map_recentre / cp --reflink=never")
    ax.set_ylabel("ratio of medians (dotted: target)")
    ax.grid(True, axis="y", alpha=0.3)
    ax.legend(fontsize=8, loc="lower right", framealpha=0.9)


def runs_for(args, size):
    return args.runs or (9 if size < GIB else 5)


NC_TITLE = "## netCDF"
NC4_TITLE = "### netCDF-4, deflate 1 and shuffle"
RESULTS_TITLE = "# Benchmark results\n\nWritten by `bench/run`; [README.md](README.md) says what is measured and how.\n\n"
GROUPS = ("map_shift", "map_recentre", "netcdf")


def minutes(seconds):
    return f"{seconds / 60:.1f} minutes" if seconds >= 60 else f"{seconds:.0f} s"


def section_bounds(text, title):
    """Where the section under title starts and ends in text (the next heading of its level, or the end),
    or None."""
    start = text.find("\n" + title + "\n")
    if start < 0:
        return None
    end = text.find("\n## ", start + 1)
    return start + 1, end + 1 if end >= 0 else len(text)


def old_section(path, title):
    """The lines of a section of an earlier results file, or []."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return []
    bounds = section_bounds(text, title)
    return text[bounds[0]:bounds[1]].rstrip("\n").split("\n") if bounds else []


def put_section(path, title, lines):
    """The results file with the section under title replaced by lines, or added at its end."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        text = RESULTS_TITLE
    bounds = section_bounds(text, title)
    new = "\n".join(lines) + "\n"
    if bounds:
        rest = text[bounds[1]:]
        text = text[:bounds[0]] + new + ("\n" + rest if rest else "")
    else:
        text = text.rstrip("\n") + "\n\n" + new
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def split_nc_section(lines):
    """The netCDF section's lines as (the classic files' part, the netCDF-4 part)."""
    at = next((i for i, line in enumerate(lines) if line == NC4_TITLE), len(lines))
    return lines[:at], lines[at:]


def bench_netcdf(runner, args, sizes, keys, results_md):
    """The netCDF group: its section's lines, printed as they come, and its misses. A set of files that does not
    run keeps its part of the section as the last run left it in results_md."""
    if not have_module(sys.executable, "netCDF4"):
        lines = [NC_TITLE, "", "Not run: python3-netcdf4 (netCDF4-python), which makes the files and reads them "
                 "back, is not installed."]
        print("\n".join(lines), flush=True)
        return lines, []
    needs = nc_needs(runner)
    old = split_nc_section(old_section(results_md, NC_TITLE))
    parts, misses = [], []
    for k, set_name in enumerate(("classic", "netcdf4")):
        wanted = [key for key in NC_SETS[set_name] if key in keys]
        if wanted:
            lines, more = bench_nc_set(runner, args, sizes, wanted, needs, set_name)
            misses += more
        else:
            lines = old[k]
        while lines and not lines[-1]:
            lines = lines[:-1]
        parts.append(lines or ([NC_TITLE] if set_name == "classic" else []))
    return parts[0] + ([""] + parts[1] if parts[1] else []), misses


def bench_nc_set(runner, args, sizes, keys, needs, set_name):
    """One set of the netCDF group's files (classic or netCDF-4): its part of the section and its misses."""
    started = time.monotonic()
    deflated = set_name == "netcdf4"
    intro = nc4_intro(runner, args, sizes, needs) if deflated else nc_intro(runner, args, sizes, needs)
    lines = [NC4_TITLE if deflated else NC_TITLE, ""] + intro + [""] + NC_HEAD
    print("\n" + "\n".join(lines), flush=True)
    checks, misses, notes = [], [], []
    for size in sizes:
        for nc in NC_GRIDS:
            if nc.key not in keys:
                continue
            why_not = ("ncks (nco), which makes it, is not installed" if nc.room and not needs["nco"]
                       else "nccopy (netcdf-bin), which makes it, is not installed"
                       if nc.deflate and not needs["nccopy"]
                       else "taskset is not installed" if nc.cpus and not needs["taskset"] else None)
            if why_not:
                notes.append(f"{nc.name}: not run, {why_not}")
                continue
            load = load_average()
            results, problems, peer_notes = bench_nc(runner, args, size, nc, needs)
            src = make_nc(args.data, size, nc)
            w, h, steps = nc_shape(size, nc)
            if deflated:
                cores = f"on cores {nc.cpus} (taskset -c {nc.cpus})" if nc.cpus else f"on all {os.cpu_count()} cores"
                notes.append(f"{label(size)} {nc.name}: {cores}; load average {load} before its runs, "
                             f"{load_average()} after; {NC_VAR} stored {nc_coding(src)}, the file "
                             f"{os.path.getsize(src) / 1e6:.0f} MB")
            notes += [f"{label(size)} {nc.name}: {p}" for p in problems + peer_notes]
            misses += [f"{label(size)} {nc.name}: {p}" for p in problems]
            found, missed = check_nc_targets(size, nc, results, nc_row_bytes(src) if nc.deflate else 0)
            misses += missed
            checks += [(size, nc.name, *c) for c in found]
            cdo = cdo_result(results)
            for r in results:
                x, y = grid_ratio(results, r, "nc"), grid_ratio(results, r, "nc", "library")
                z = r.median() / cdo.median() if cdo and r.times else None
                row = [label(size), nc.name, f"{w} x {h} x {steps}", nc.kind, r.command.name, len(r.times),
                       f"{r.median():.3f}" if r.times else "-", f"{x:.2f}" if x else "-", f"{y:.2f}" if y else "-",
                       f"{z:.2f}" if z else "-", mib(r.rss) if r.times else "-",
                       mib(r.group_peak) if r.group_peak is not None else "-", r.status]
                lines.append("| " + " | ".join(cell(v) for v in row) + " |")
                print(lines[-1], flush=True)
    tail = [""]
    if checks:
        tail += [(f"Targets (map_recentre's median at most a quarter of cdo -z zip_1's on every core, 1/1.6 of it on "
                  f"two, on files of {label(GRID_TARGET_FROM)}; peak RSS within {NC_RSS_TARGET // MIB} MiB and one "
                  f"decoded row of chunks from {label(TARGET_FROM)}):" if deflated else
                  f"Targets (map_recentre within {NC_RATIO_TARGET} x cp on files of {label(GRID_TARGET_FROM)}, peak "
                  f"RSS from {label(TARGET_FROM)}):"), "", "| map | file | measure | value | target | |",
                 "|---|---|---|---|---|---|"]
        tail += ["| " + " | ".join(cell(v) for v in (label(size), name, measure, value, target,
                                                       "met" if met else "**missed**")) + " |"
                 for size, name, _, measure, value, target, met in checks]
        tail += [""]
    if notes:
        tail += [("The runs, what" if deflated else "What") + " the outputs change besides the cells and longitudes, "
                 "and the peers' failures:", ""]
        tail += [f"- {n}" for n in notes] + [""]
    tail += ([f"Missed: {len(misses)}.", ""] + [f"- {m}" for m in misses] + [""] if misses
             else ["All targets met." if checks else "No failures; no targets apply below 64 MiB.", ""])
    tail += [f"The {'netCDF-4' if deflated else 'classic'} files took {minutes(time.monotonic() - started)}; load "
             f"average {load_average()} at the end."]
    print("\n".join(tail), flush=True)
    return lines + tail, misses


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True, help="the map_shift binary")
    ap.add_argument("--recentre", help="the map_recentre binary, for the map_recentre group")
    ap.add_argument("--groups", default=",".join(GROUPS),
                    help="the groups to run, comma-separated, of %(default)s (default: all)")
    ap.add_argument("--bin", required=True, help="directory with the launcher and the copy loop")
    ap.add_argument("--sizes", default="64M,1G", help="map sizes, comma-separated (default %(default)s)")
    ap.add_argument("--shapes", default=",".join(SHAPE_NAMES), help="shapes, comma-separated (default: all)")
    ap.add_argument("--paths", default=",".join(p.key for p in PATHS),
                    help="paths, comma-separated, of %(default)s (default: all)")
    ap.add_argument("--runs", type=int, help="runs of each command (default 9 below 1 GiB, 5 from 1 GiB)")
    ap.add_argument("--data", default=os.path.join(HERE, "data"), help="cache of generated maps, and the outputs")
    ap.add_argument("--peers", action="store_true", help="also numpy, ImageMagick and tail+head, file -> file")
    ap.add_argument("--memory-limit", nargs="?", const="256M", metavar="SIZE",
                    help="also shift a piped map 3 x SIZE (default 256M) under a memory limit of SIZE")
    ap.add_argument("--grid-sizes", default="1G", help="map_recentre's grid sizes, comma-separated (default %(default)s)")
    ap.add_argument("--grids", default=",".join(GRID_KEYS), help="map_recentre's grids, comma-separated (default: all)")
    ap.add_argument("--nc-sizes", default="1G",
                    help="the netCDF group's file sizes, comma-separated (default %(default)s)")
    ap.add_argument("--nc-files", default=",".join(NC_KEYS),
                    help="the netCDF group's files, comma-separated, of %(default)s, or the sets classic ("
                    + ",".join(NC_SETS["classic"]) + ") and netcdf4 (" + ",".join(NC_SETS["netcdf4"])
                    + "): each set replaces its own part of the netCDF section (default: all)")
    ap.add_argument("--peer-runs", type=int, default=3,
                    help="runs of each peer on each grid or file (default %(default)s; 0: not run)")
    ap.add_argument("--peer-memory", metavar="SIZE",
                    help="memory cap for gdalwarp and cdo (default a third of the machine's memory)")
    ap.add_argument("--baseline", metavar="DIR",
                    help="a directory with map_shift and map_recentre of another build, run beside these in turn")
    ap.add_argument("--results", default=HERE, help="directory for results.md and chart.png (default bench/)")
    args = ap.parse_args()

    sizes = [parse_size(s) for s in args.sizes.split(",")]
    wanted = [s.strip() for s in args.shapes.split(",")]
    paths = [p.strip() for p in args.paths.split(",")]
    for s in wanted:
        if s not in SHAPE_NAMES:
            ap.error(f"unknown shape {s!r}; shapes are {', '.join(SHAPE_NAMES)}")
    for p in paths:
        if p not in [q.key for q in PATHS]:
            ap.error(f"unknown path {p!r}; paths are {', '.join(q.key for q in PATHS)}")
    for size in sizes:
        if size < 2 * CELL * 13:
            ap.error(f"size {size} is too small")
    groups = [g.strip() for g in args.groups.split(",")]
    for g in groups:
        if g not in GROUPS:
            ap.error(f"unknown group {g!r}; groups are {', '.join(GROUPS)}")
    if "map_shift" not in groups:
        sizes = []
    grid_sizes = [parse_size(s) for s in args.grid_sizes.split(",")] if "map_recentre" in groups else []
    grids = [g.strip() for g in args.grids.split(",")]
    for g in grids:
        if g not in GRID_KEYS:
            ap.error(f"unknown grid {g!r}; grids are {', '.join(GRID_KEYS)}")
    for size in grid_sizes:
        if size <= 0 or size % GRID_QUANTUM:
            ap.error(f"grid size {size} is not a multiple of {label(GRID_QUANTUM)}")
    nc_sizes = [parse_size(s) for s in args.nc_sizes.split(",")] if "netcdf" in groups else []
    nc_files = [k for f in args.nc_files.split(",") for k in NC_SETS.get(f.strip(), (f.strip(),))]
    for f in nc_files:
        if f not in NC_KEYS:
            ap.error(f"unknown netCDF file {f!r}; files are {', '.join(NC_KEYS)}, or the sets "
                     f"{', '.join(NC_SETS)}")
    if (grid_sizes or nc_sizes) and not args.recentre:
        ap.error("the map_recentre and netcdf groups need --recentre")
    if args.baseline:
        for name in ("map_shift", "map_recentre"):
            if not os.access(os.path.join(args.baseline, name), os.X_OK):
                ap.error(f"no {name} in the baseline {args.baseline}")
    os.makedirs(args.data, exist_ok=True)
    runner = Runner(args)
    started = time.monotonic()

    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    header = [
        f"Machine: {cpu()}, {os.cpu_count()} cores, {memory / GIB:.0f} GiB, {platform.system()} {platform.release()}, "
        f"{pipe_max()}; {coreutils()}.",
        f"map_shift and map_recentre built from {source_version()}; maps and outputs on {filesystem(args.data)}, inputs in the "
        "page cache.",
        f"Run {time.strftime('%Y-%m-%d %H:%M')}, load average {load_average()} at the start: medians of "
        + ", ".join(f"{runs_for(args, size)} runs a command at {label(size)}"
                    for size in sorted(set(sizes + grid_sizes + nc_sizes))) + "; "
        "the commands of a shape or grid take turns in an order that rotates each run; os.sync() before every run.",
        "x copy: the ratio of the median to the matching copy's in the same shape of the same run (cp for "
        "file → file, cat | cat into a file, cat | cat | cat into a pipe). Peak RSS: the measured stage's own "
        "(map_shift's, sponge's, or the middle cat's). Control group peak (pipe → pipe): " + runner.groups.describe()
        + ".",
        f"TMPDIR={os.path.relpath(runner.tmpdirs['disk'], os.path.dirname(HERE))}, on "
        f"{filesystem(runner.tmpdirs['disk'])}, for every command but map_shift, TMPDIR on tmpfs: "
        + (f"a folder in /dev/shm, on {filesystem(runner.tmpdirs['tmpfs'])}, which counts as memory."
           if runner.tmpdirs["tmpfs"] else "not run, /dev/shm is not tmpfs here.")
        + ("" if runner.sponge else " sponge (moreutils) is not installed: not run."),
        f"numpy: {'the reference checked against numpy roll' if runner.numpy else 'not installed, the reference checked at sampled cells only'}"
        f"{'; peers: numpy, ImageMagick where installed, tail+head for rows only' if args.peers else ''}.",
    ] + ([f"Baseline: the map_shift and map_recentre in {runner.baseline}, each command of theirs in the same "
          f"rotation as ours (\"at baseline\"); ours within {BASELINE_TARGET} x theirs."] if runner.baseline else [])
    head = ["| map | shape | W x H | shift | path | command | median s | x copy | peak RSS MiB | group peak MiB | status |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for line in header + [""] + (head if sizes else []):
        print(line, flush=True)
    rows, checks, misses, notes, table = [], [], [], [], {}
    for size in sizes:
        src = generate(os.path.join(args.data, f"map-{label(size).replace(' ', '')}.bin"), size, seed=size)
        runs = runs_for(args, size)
        for shape in SHAPES:
            if shape.name not in wanted or not any(p in shape.paths for p in paths):
                continue
            w, h, sx, sy = dims(shape, size)
            path = src
            if CELL * w * h != size:
                path = prefix_copy(src, os.path.join(args.data, f"map-{label(size).replace(' ', '')}-{w}x{h}.bin"),
                                   CELL * w * h)
            results, problems = bench_shape(runner, shape, (shape.name, w, h, sx, sy), path, runs, paths)
            table[(size, shape.name)] = results
            notes += [f"{label(size)} {shape.name}: {p}" for p in problems]
            misses += [f"{label(size)} {shape.name}: {p}" for p in problems]
            found, missed = check_targets(size, shape, results)
            misses += missed
            checks += [(size, shape.name, *c) for c in found]
            for r in results:
                x = ratio_to_copy(results, r)
                row = [label(size), shape.name, f"{w} x {h}", f"{sx:+d} {sy:+d}", PATH_BY_KEY[r.command.path].title,
                       r.command.name, f"{r.median():.3f}" if r.times else "-", f"{x:.2f}" if x else "-",
                       mib(r.rss) if r.times else "-", mib(r.group_peak) if r.group_peak is not None else "-",
                       r.status]
                rows.append("| " + " | ".join(cell(v) for v in row) + " |")
                print(rows[-1], flush=True)
    if not sizes:
        head = []

    grid_lines, grid_table = [], {}
    if grid_sizes:
        grid_lines = ["", "## map_recentre", ""] + grid_intro(runner, args, grid_sizes) + [""] + GRID_HEAD
        for line in grid_lines:
            print(line, flush=True)
    for size in grid_sizes:
        for grid in GRIDS:
            if grid.key not in grids:
                continue
            results, problems, peer_notes = bench_grid(runner, args, size, grid)
            w, h, bands = grid.shape(size)
            grid_table[(size, grid.key)] = results
            notes += [f"{label(size)} {grid.name}: {p}" for p in problems + peer_notes]
            misses += [f"{label(size)} {grid.name}: {p}" for p in problems]
            found, missed = check_grid_targets(size, grid, results)
            misses += missed
            checks += [(size, grid.name, *c) for c in found]
            for r in results:
                x = grid_ratio(results, r)
                row = [label(size), grid.name, f"{w} x {h} x {bands}", r.command.name, len(r.times),
                       f"{r.median():.3f}" if r.times else "-", f"{x:.2f}" if x else "-",
                       mib(r.rss) if r.times else "-", mib(r.group_peak) if r.group_peak is not None else "-",
                       r.status]
                grid_lines.append("| " + " | ".join(cell(v) for v in row) + " |")
                print(grid_lines[-1], flush=True)

    results_md = os.path.join(args.results, "results.md")
    nc_lines, nc_misses = bench_netcdf(runner, args, nc_sizes, nc_files, results_md) if nc_sizes else ([], [])

    tail = [""]
    if checks:
        tail += ["Targets (maps of 64 MiB and more):", "", "| map | shape or grid | path | measure | value | target | |",
                 "|---|---|---|---|---|---|---|"]
        tail += ["| " + " | ".join(cell(v) for v in (label(size), shape, PATH_BY_KEY[path].title, measure, value, target,
                                                       "met" if met else "**missed**")) + " |"
                 for size, shape, path, measure, value, target, met in checks]
        tail += [""]
    if notes:
        tail += ["Notes:", ""] + [f"- {n}" for n in notes] + [""]
    if args.memory_limit:
        print("\nmemory limit check...", flush=True)
        lines, more = memory_limit_check(runner, args)
        misses += more
        tail += ["Memory limit check:", ""] + lines + [""]
    if misses:
        tail += [f"Missed: {len(misses)}.", ""] + [f"- {m}" for m in misses]
    else:
        tail += ["All targets met." if checks else "No failures; no targets apply below 64 MiB."]
    tail += ["", f"The run took {minutes(time.monotonic() - started)}; load average {load_average()} at the end."]
    os.makedirs(args.results, exist_ok=True)
    if sizes or grid_sizes or args.memory_limit:
        for line in tail:
            print(line)
        drawn = chart(os.path.join(args.results, "chart.png"), table, sizes, grid_table, grid_sizes)
        print(drawn)
        picture = ("![map_shift's and map_recentre's ratios to the matching copy, by path and shape or grid](chart.png)" if drawn.startswith("chart written")
                   else f"No chart from this run ({drawn}).")
        # The netCDF section of an earlier run stays where this run has none of its own.
        kept = nc_lines or old_section(results_md, NC_TITLE)
        with open(results_md, "w") as f:
            f.write(RESULTS_TITLE + picture + "\n\n" + "\n".join(header + [""] + head + rows + grid_lines + tail)
                    + "\n" + ("\n" + "\n".join(kept) + "\n" if kept else ""))
    else:
        # The netCDF group alone: its section in place of the last one's, the rest of the file as it was.
        put_section(results_md, NC_TITLE, nc_lines)
        print(f"The netCDF section of {os.path.relpath(results_md)} replaced (the parts of the files run); the rest "
              "kept.")
    runner.close()
    return 1 if misses or nc_misses else 0


if __name__ == "__main__":
    sys.exit(main())
