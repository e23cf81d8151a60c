#!/usr/bin/env python3
"""Fails every system call of a map_shift or map_recentre run in turn and
checks what is left.

Run by hand (it is slow): tests/both/fault_sweep.py build/map_shift build/map_recentre -j 8
A quick round of it is the ctest test fault_sweep (tests/both/fault_sweep_test.sh).
On another file system: --dir DIR runs every scenario, and its TMPDIR, in DIR
(tests/both/filesystems_test.sh mounts them and runs a command on each).

For each program, map shape and kind of run, one run without a fault is
traced to list its calls; then the run is repeated once per call and errno,
failing that one call (strace -e inject=CALL:error=ERRNO:when=N). Each run
must keep these rules:

  - the inputs are byte-identical, or, in place, either all the originals
    or all the whole results; map_recentre may leave its map and header
    apart only when it exits 1 with an "Error! " line saying which file
    holds what;
  - exit 0 only with the exact output and every line of standard output,
    except a failure after the output is committed, which still exits 0 but
    prints an "Error! " line on standard error;
  - a replaced input always ends with exit 0;
  - EINTR on a read, write or sync of the map's files is retried, and the
    run succeeds;
  - a failed run prints an "Error! " line and exits 1; map_shift leaves a
    plain output empty or absent, never half-written, map_recentre leaves
    no output map or header at all;
  - no temporary is left, beside the map or in TMPDIR (one that an
    "Error! " line names is only noted);
  - nothing hangs.

map_shift runs from a file, in place (with an unnamed and a named
temporary), and through pipes; map_recentre with an ENVI and an ESRI
header, to a new map and in place (both temporaries), and in two runs that
are refused, which no fault may turn into a success or a written file. Calls made before the program first
touches its files or standard output belong to the loader and the C
library's start-up; they are left out unless --from-start.

With --kill, each call is instead the moment of a SIGKILL
(strace -e inject=CALL:signal=KILL:when=N), for the runs that replace a
map or write one with its header: map_shift in place, map_recentre in
place and to a new map. Then the map must be wholly the original or wholly
the result, and the header the map's own, but at the documented windows,
which are counted per kind and must not grow: a named temporary beside
untouched originals while the commit names its files, and, for
map_recentre, a grid apart from its header between the commit's first and
last rename. A kind with a named temporary (no O_TMPFILE) leaves it at
every kill point, as SIGKILL cannot be handled, and so does every kind on
a file system without unnamed files, where the windows are not counted. A
leftover of map_shift holds the whole result; where map_recentre's grid is
apart from its header in place, a leftover holds the original grid (where
there are no swaps or hard links, the grid may be gone for a moment, its
original aside under the higher-numbered of two leftovers).

With --signal TERM (or INT, HUP, QUIT), each call is the moment of that
signal, for every run that writes a file or holds a map: then either
nothing changed and nothing is left (a new map_shift output may be left
empty), or the run committed and ends 0 with the whole result.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

# Errnos worth trying per call; any other call gets EIO.
ERRNOS = {
    "read": ["EIO", "EINTR", "EAGAIN"],
    "readv": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "preadv": ["EIO", "EINTR"],
    "write": ["EIO", "ENOSPC", "EINTR", "EAGAIN"],
    "writev": ["EIO", "ENOSPC", "EINTR"],
    "pwrite64": ["EIO", "ENOSPC", "EINTR"],
    "pwritev": ["EIO", "ENOSPC", "EINTR"],
    "splice": ["EINVAL", "EIO", "EINTR"],
    "copy_file_range": ["EINVAL", "EIO", "EINTR"],
    "sendfile": ["EINVAL", "EIO", "EINTR"],
    "fsync": ["EIO", "EINTR"],
    "fdatasync": ["EIO", "EINTR"],
    "openat": ["EACCES", "EIO", "ENOMEM"],
    "open": ["EACCES", "EIO", "ENOMEM"],
    "newfstatat": ["EIO", "ENOMEM", "EACCES"],
    "fstat": ["EIO", "ENOMEM", "EACCES"],
    "stat": ["EIO", "ENOMEM", "EACCES"],
    "lstat": ["EIO", "ENOMEM", "EACCES"],
    "statx": ["EIO", "ENOMEM", "EACCES"],
    "close": ["EIO", "EINTR"],
    "ftruncate": ["EIO", "EINTR"],
    "fallocate": ["ENOSPC", "EOPNOTSUPP"],
    "memfd_create": ["ENOMEM", "EMFILE"],
    "fcntl": ["EPERM", "EBUSY"],
    "mmap": ["ENOMEM"],
    "fchown": ["EPERM", "EIO"],
    "fchmod": ["EPERM", "EIO"],
    "renameat": ["EIO", "EACCES"],
    "renameat2": ["EIO", "EACCES"],
    "rename": ["EIO", "EACCES"],
    "linkat": ["EIO", "EACCES", "ENOENT"],
    "unlinkat": ["EIO", "EACCES"],
    "unlink": ["EIO", "EACCES"],
    "getdents64": ["EIO", "ENOMEM"],
    "flistxattr": ["EIO", "ENOMEM"],
    "fgetxattr": ["EIO", "ENOMEM"],
    "fsetxattr": ["EIO", "ENOSPC"],
    "poll": ["EINTR"],
    "ppoll": ["EINTR"],
}

# Calls whose failure tells nothing: the process's end and plain queries
# that cannot fail in practice.
SKIPPED = {
    "exit_group", "exit", "getpid", "gettid", "getuid", "geteuid", "getgid", "getegid",
    "rt_sigreturn", "execve", "arch_prctl", "set_tid_address", "set_robust_list", "rseq",
    # The raw brk call returns the old break on failure, never an errno: an
    # injected one gives the C library a wild pointer.
    "brk",
}

# Calls that only change the signal mask: a kill there is a kill at the
# next call, so they would only widen the windows counted below.
KILL_SKIPPED = {"rt_sigprocmask"}

# Calls on the map's files that must be retried when interrupted.
RETRIED = {
    "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64", "pwritev",
    "fsync", "fdatasync", "splice", "copy_file_range", "sendfile",
}

# An O_TMPFILE open that gave a descriptor: the file system has unnamed files.
UNNAMED_OPEN = re.compile(r"openat\(.*O_TMPFILE.*\) = \d+")
CALL_LINE = re.compile(r"^(\d+) +([a-z0-9_]+)\((.*)$")
FIRST_FD = re.compile(r"^(-?\d+|AT_FDCWD)<([^>]*)>")
# Where each run gets its own directory (--dir), and the pattern that takes
# it out of traced paths and messages, so that runs compare.
WORK_BASE = tempfile.gettempdir()
WORK_DIR = re.compile(re.escape(WORK_BASE) + r"/map_shift_sweep\.[^/]+/")


def set_work_base(base):
    global WORK_BASE, WORK_DIR
    WORK_BASE = os.path.realpath(base)
    WORK_DIR = re.compile(re.escape(WORK_BASE) + r"/map_shift_sweep\.[^/]+/")


def map_bytes(width, height):
    # Distinct cells, both bytes varying, so any misplaced cell shows.
    return b"".join(struct.pack(">H", (i * 40503 + 7) & 0xFFFF) for i in range(width * height))


def shifted(data, width, height, sx, sy):
    out = bytearray(len(data))
    for y in range(height):
        for x in range(width):
            f = (x + sx) % width + (y + sy) % height * width
            t = x + y * width
            out[2 * t:2 * t + 2] = data[2 * f:2 * f + 2]
    return bytes(out)


def error_lines(r):
    return [line for line in r["err"].decode(errors="replace").splitlines() if line.startswith("Error! ")]


class Scenario:
    """One program, map shape and kind of run, set up afresh in its own
    directory for every run. Each program says what the run gets and what
    it must leave; running, tracing and the shared rules are here."""

    pipe_in = False
    pipe_out = False
    # A kind whose run without a fault is refused: then no fault may make
    # it succeed or write anything.
    refused = False
    refusal = ""  # its error lines, paths relative to the run
    # Whether the run starts in its files' directory, named relative to it.
    in_files = False

    def __init__(self, binary, shape, kind):
        self.binary = binary
        self.shape = shape
        self.kind = kind
        self.tmpfile_openat = 0  # *in_place_named: which openat is the O_TMPFILE one
        self.unnamed = False  # whether the run without a fault had an unnamed temporary

    def name(self):
        return f"{os.path.basename(self.binary)} {self.shape}/{self.kind}"

    def plain_kind(self):
        """For a named-temporary kind, the kind whose O_TMPFILE open it fails."""
        return self.kind[:-len("_named")] if self.kind.endswith("_named") else None

    def run(self, strace, trace_args, timeout):
        """Runs the scenario once under strace; returns what it left."""
        work = tempfile.mkdtemp(prefix="map_shift_sweep.", dir=WORK_BASE)
        try:
            return self._run_in(work, strace, trace_args, timeout)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _run_in(self, work, strace, trace_args, timeout):
        files = os.path.join(work, "files")
        tmpdir = os.path.join(work, "tmp")
        os.mkdir(files)
        os.mkdir(tmpdir)
        out_r = out_w = None
        if self.pipe_out:
            out_r, out_w = os.pipe()
        args = self.prepare(files, out_w)

        # A fixed time for what a run writes of it (a netCDF history).
        env = dict(os.environ, TMPDIR=tmpdir, ASAN_OPTIONS="detect_leaks=0", SOURCE_DATE_EPOCH="0")
        extra = []
        if self.tmpfile_openat:
            extra = ["-e", f"inject=openat:error=EOPNOTSUPP:when={self.tmpfile_openat}"]
        cmd = [strace, "-f"] + trace_args + extra + [self.binary] + args
        stdout_path = os.path.join(work, "stdout")
        stderr_path = os.path.join(work, "stderr")
        with open(stdout_path, "wb") as so, open(stderr_path, "wb") as se:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if self.pipe_in else subprocess.DEVNULL,
                                    stdout=so, stderr=se, env=env, cwd=files if self.in_files else None,
                                    pass_fds=(out_w,) if self.pipe_out else (), start_new_session=True)
        piped = bytearray()
        threads = []
        if self.pipe_out:
            os.close(out_w)

            def drain():
                while True:
                    chunk = os.read(out_r, 65536)
                    if not chunk:
                        break
                    piped.extend(chunk)
            threads.append(threading.Thread(target=drain, daemon=True))
        if self.pipe_in:
            def feed():
                try:
                    proc.stdin.write(self.input)
                    proc.stdin.close()
                except (BrokenPipeError, OSError):
                    pass
            threads.append(threading.Thread(target=feed, daemon=True))
        for t in threads:
            t.start()
        hung = False
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            hung = True
            os.killpg(proc.pid, 9)
            status = proc.wait()
        for t in threads:
            t.join(timeout=5)
        if out_r is not None:
            os.close(out_r)
        with open(stdout_path, "rb") as f:
            out = f.read()
        with open(stderr_path, "rb") as f:
            err = f.read()
        left = {}
        for entry in os.listdir(files):
            with open(os.path.join(files, entry), "rb") as f:
                left[entry] = f.read()
        return {
            "status": status, "hung": hung, "out": out, "err": err, "piped": bytes(piped),
            "files": left, "tmp_left": os.listdir(tmpdir), "args": args, "dir": files,
        }

    # What each program says.
    def prepare(self, files, out_w):
        """Writes the inputs into `files`; returns the arguments of the run."""
        raise NotImplementedError

    def may_leave(self):
        """The names a run may leave in its directory."""
        raise NotImplementedError

    def every_line(self, r):
        """Standard output of a complete run, and its last line, the one
        that may be lost after the output is committed."""
        raise NotImplementedError

    def check_files(self, case, r, broken, notes):
        """Adds the broken rules about the files (and a piped output);
        returns whether the output is complete and right."""
        raise NotImplementedError

    def started(self, name, number, args):
        """Whether this traced call is the program's own, past the start-up."""
        raise NotImplementedError

    def learn(self, dry):
        """Takes what only a run can tell from the run without a fault;
        returns what is wrong with it, or None."""
        return None


class ShiftScenario(Scenario):
    """map_shift on a file, in place, or through pipes."""

    SHAPES = {"wide": (1500, 3, 7, -1), "narrow": (3, 500, 1, 123)}
    KINDS = ["file", "in_place", "in_place_named", "pipe_in", "pipe_out", "pipe_both"]

    def __init__(self, binary, shape, kind):
        super().__init__(binary, shape, kind)
        self.width, self.height, self.sx, self.sy = self.SHAPES[shape]
        self.input = map_bytes(self.width, self.height)
        self.result = shifted(self.input, self.width, self.height, self.sx, self.sy)
        self.in_place = kind.startswith("in_place")
        self.pipe_in = kind in ("pipe_in", "pipe_both")
        self.pipe_out = kind in ("pipe_out", "pipe_both")
        self.in_name = "map" if self.in_place else "in"
        self.banner = b""  # taken from the run without a fault

    def prepare(self, files, out_w):
        in_path = os.path.join(files, self.in_name)
        if not self.pipe_in:
            with open(in_path, "wb") as f:
                f.write(self.input)
        out_path = in_path if self.in_place else os.path.join(files, "out")
        if self.pipe_out:
            out_path = f"/dev/fd/{out_w}"
        arg_in = "/dev/stdin" if self.pipe_in else in_path
        return [arg_in, str(self.width), str(self.height), str(self.sx), str(self.sy), out_path]

    def may_leave(self):
        # The output may come or stay; nothing else may.
        return {self.in_name} | (set() if self.pipe_out or self.in_place else {"out"})

    def every_line(self, r):
        in_path, out_path = r["args"][0], r["args"][5]
        settings = (f"Input Map:   {in_path}\nOutput Map:  {out_path}\n"
                    f"Map X:       {self.width}\nMap Y:       {self.height}\n"
                    f"Moving in X: {self.sx}\nMoving in Y: {self.sy}\nWorking...\n")
        return self.banner + settings.encode() + b"All done!\n", b"All done!\n"

    def started(self, name, number, args):
        # Standard output is first touched by the C library's set-up for
        # the banner, after the loader is done.
        return number == "1" or (name == "write" and args.startswith("1<"))

    def learn(self, dry):
        self.banner = dry["out"].split(b"Input Map:")[0]
        return None

    def check_files(self, case, r, broken, notes):
        name, when, number, path, errno = case
        status = r["status"]
        left_in = None if self.pipe_in else r["files"].get(self.in_name)
        if self.in_place:
            replaced = left_in == self.result
            if left_in != self.input and not replaced:
                broken.append(("input damaged", f"map holds {len(left_in or b'')} bytes, neither original nor result"))
            if replaced and status != 0:
                broken.append(("replaced but failed", f"exit {status}"))
            return replaced
        if not self.pipe_in and left_in != self.input:
            broken.append(("input damaged", "the input file changed"))
        left = r["piped"] if self.pipe_out else r["files"].get("out")
        if status == 1:
            on_stdout = number == "1"
            # A read of a pipe, in a run that reads one, reads the input.
            on_input = self.pipe_in and name in ("read", "readv", "splice") and (path or "").startswith("pipe:")
            if left == self.result and on_stdout:
                broken.append(("output finished but failed", f"exit {status}"))
            elif left and self.pipe_out and not self.result.startswith(left):
                broken.append(("wrong bytes reached a piped output", f"{len(left)} bytes"))
            elif left and self.pipe_out and on_input and errno != "EINTR":
                broken.append(("input failure reached a piped output", f"{len(left)} bytes"))
            elif left and not self.pipe_out:
                # A new output is emptied on the way out, never left half-made.
                broken.append(("failed run left output bytes", f"{len(left)} bytes, not emptied"))
        return left == self.result


class RecentreScenario(Scenario):
    """map_recentre with an ENVI or an ESRI header beside the map, to a new
    map or in place."""

    # Width, height, WEST ("" for the default) and what it gives: the shift
    # in columns and the new western edge. Both grids start at 0 E, on
    # cells that binary fractions hold exactly.
    SHAPES = {"wide": (1440, 3, "20", 80, 20.0), "narrow": (3, 400, "", 1, -240.0)}
    # envi_hidden: a stale ENVI header beside the output would hide the new
    # one; esri_own: the output's header would be the input's own. Both
    # are refused.
    KINDS = ["envi", "envi_in_place", "envi_in_place_named", "esri", "esri_in_place", "esri_in_place_named",
             "envi_hidden", "esri_own"]

    def __init__(self, binary, shape, kind):
        super().__init__(binary, shape, kind)
        self.width, self.height, self.west, self.sx, self.edge = self.SHAPES[shape]
        self.esri = kind.startswith("esri")
        self.in_place = "in_place" in kind
        self.refused = kind in ("envi_hidden", "esri_own")
        cell_x, cell_y = 360 / self.width, 180 / self.height
        ext = ".bil" if self.esri else ".map"
        stem_in = "map" if self.in_place else "in"
        stem_out = "map" if self.in_place else "out"
        self.in_map, self.in_hdr = stem_in + ext, stem_in + ".hdr"
        self.out_map, self.out_hdr = stem_out + ext, stem_out + ".hdr"
        if kind == "esri_own":
            self.out_map, self.out_hdr = stem_in + ".dat", self.in_hdr
        if self.esri:
            # As GDAL's EHdr driver writes it, with the .prj beside it;
            # ULXMAP names the first column's centre.
            text = ("BYTEORDER      M\nLAYOUT         BIL\nNROWS          {h}\nNCOLS          {w}\n"
                    "NBANDS         1\nNBITS          16\nBANDROWBYTES   {row}\nTOTALROWBYTES  {row}\n"
                    "BANDGAPBYTES   0\nULXMAP         {x}\nULYMAP         {y!r}\nXDIM           {cx!r}\n"
                    "YDIM           {cy!r}\n")
            self.easting = cell_x / 2
            self.new_easting = self.edge + cell_x / 2
            self.in_prj, self.out_prj = stem_in + ".prj", stem_out + ".prj"
        else:
            text = ("ENVI\ndescription = {{\n  sweep grid}}\nsamples = {w}\nlines   = {h}\nbands   = 1\n"
                    "header offset = 0\nfile type = ENVI Standard\ndata type = 12\ninterleave = bsq\n"
                    "byte order = 1\nmap info = {{Geographic Lat/Lon, 1, 1, {x}, 90, {cx!r}, {cy!r},WGS-84}}\n")
            self.easting = 0.0
            self.new_easting = self.edge
            self.in_prj = self.out_prj = None
        self.header_form = text.format(w=self.width, h=self.height, row=2 * self.width, x="{x}",
                                       y=90 - cell_y / 2, cx=cell_x, cy=cell_y)
        self.input = map_bytes(self.width, self.height)
        self.result = shifted(self.input, self.width, self.height, self.sx, 0)
        self.header = self.header_form.replace("{x}", repr(self.easting)).encode()
        self.prj = b'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],' \
                   b'PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'
        self.result_header = b""  # taken from the run without a fault
        self.edge_text = ""

    def prepare(self, files, out_w):
        inputs = {self.in_map: self.input, self.in_hdr: self.header}
        if self.in_prj:
            inputs[self.in_prj] = self.prj
        if self.kind == "envi_hidden":
            inputs[self.out_map + ".hdr"] = self.header
        for name, data in inputs.items():
            with open(os.path.join(files, name), "wb") as f:
                f.write(data)
        args = [os.path.join(files, self.in_map), os.path.join(files, self.out_map)]
        return args + ([self.west] if self.west else [])

    def outputs(self):
        """The files a complete run writes, and what each must hold."""
        if self.refused:
            return {}
        want = {self.out_map: self.result, self.out_hdr: self.result_header}
        if self.out_prj and not self.in_place:
            want[self.out_prj] = self.prj
        return want

    def may_leave(self):
        names = {self.in_map, self.in_hdr} | set(self.outputs())
        # What a refused run writes is told as such.
        names |= {self.out_map, self.out_hdr, self.out_map + ".hdr"} if self.refused else set()
        return names | ({self.in_prj} if self.in_prj else set())

    def every_line(self, r):
        if self.refused:
            return b"", b""
        line = f"Shifted {r['args'][1]} by {self.sx} columns: its western edge is now {self.edge_text}.\n"
        return line.encode(), line.encode()

    def started(self, name, number, args):
        # The first call that names a file of the run (execve names them as
        # arguments): the loader's are done.
        return name != "execve" and WORK_DIR.search(args) is not None

    def learn(self, dry):
        if self.refused:
            self.refusal = WORK_DIR.sub("", "\n".join(error_lines(dry)))
            return None if dry["status"] == 1 and self.refusal else "not refused"
        # The new header's one number is written as the program's shortest
        # decimal; it must read back as the edge moved by whole cells.
        text = dry["files"].get(self.out_hdr, b"").decode(errors="replace")
        pattern = re.escape(self.header_form).replace(re.escape("{x}"), "([-+0-9.eE]+)")
        m = re.fullmatch(pattern, text)
        if not m or float(m.group(1)) != self.new_easting:
            return f"header {self.out_hdr} is not the input's with the easting {self.new_easting}: {text!r}"
        self.result_header = text.encode()
        m = re.fullmatch(r"Shifted .* by \d+ columns: its western edge is now ([-+0-9.eE]+)\.\n",
                         dry["out"].decode(errors="replace"))
        if not m or float(m.group(1)) != self.edge:
            return f"standard output does not give the edge {self.edge}: {dry['out']!r}"
        self.edge_text = m.group(1)
        return None

    def check_files(self, case, r, broken, notes):
        status = r["status"]
        left = r["files"]
        if self.in_prj and left.get(self.in_prj) != self.prj:
            broken.append(("input damaged", f"{self.in_prj} changed"))
        if not self.in_place:
            for name, data in ((self.in_map, self.input), (self.in_hdr, self.header)):
                if left.get(name) != data:
                    broken.append(("input damaged", f"{name} changed"))
            if self.kind == "envi_hidden" and left.get(self.out_map + ".hdr") != self.header:
                broken.append(("input damaged", f"{self.out_map}.hdr changed"))
            if self.refused:
                written = [n for n in (self.out_map, self.out_hdr) if n in left and n != self.in_hdr]
                if status == 0 or written:
                    sizes = ", ".join(f"{n} ({len(left[n])} bytes)" for n in written)
                    broken.append(("refusal not kept", f"exit {status}; written: {sizes or 'nothing'}"))
                return True
            want = self.outputs()
            if status == 1:
                present = [n for n in want if n in left]
                if present == [self.out_map] and not left[self.out_map]:
                    broken.append(("failed run left an empty output map", self.out_map))
                elif present:
                    sizes = ", ".join(f"{n} ({len(left[n])} bytes)" for n in present)
                    broken.append(("failed run left output files", sizes))
            return all(left.get(n) == data for n, data in want.items())

        def state(name, original, result):
            data = left.get(name)
            return "original" if data == original else "result" if data == result else "damaged"
        map_state = state(self.in_map, self.input, self.result)
        header_state = state(self.in_hdr, self.header, self.result_header)
        for name, st in ((self.in_map, map_state), (self.in_hdr, header_state)):
            if st == "damaged":
                size = len(left[name]) if name in left else "no"
                broken.append(("input damaged", f"{name} holds {size} bytes, neither original nor result"))
        replaced = map_state == header_state == "result"
        if replaced and status != 0:
            broken.append(("replaced but failed", f"exit {status}"))
        if {map_state, header_state} == {"original", "result"}:
            # Apart only when the run says which file holds what, and the
            # original map is where it says.
            told = [line for line in error_lines(r) if " is left in " in line or " holds the new file" in line]
            kept = re.search(r"The original of \S+ is left in (\S+)\.$", told[0]) if told else None
            kept_name = os.path.basename(kept.group(1)) if kept else None
            if status != 1 or not told:
                broken.append(("map and header apart", f"map {map_state}, header {header_state}, exit {status}"))
            elif left.get(kept_name) != self.input:
                broken.append(("original map not where the message says", told[0][:160]))
        return replaced


def cdf_file(width, height, cells):
    """A netCDF classic (CDF-1) file as a writer lays it out: dimensions lat
    and lon, the coordinates lat and lon (degrees east from 0), a history,
    and one 16-bit variable z(lat, lon)."""
    def name(text):
        data = text.encode()
        return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)

    def text_attribute(key, text):
        data = text.encode()
        return name(key) + struct.pack(">II", 2, len(data)) + data + b"\0" * (-len(data) % 4)

    def attributes(pairs):
        return struct.pack(">II", 0x0C, len(pairs)) + b"".join(text_attribute(k, v) for k, v in pairs)

    lat = b"".join(struct.pack(">d", 90 - (y + 0.5) * 180 / height) for y in range(height))
    lon = b"".join(struct.pack(">d", (x + 0.5) * 360 / width) for x in range(width))
    variables = [("lat", [0], [("units", "degrees_north")], 6, lat),
                 ("lon", [1], [("units", "degrees_east")], 6, lon),
                 ("z", [0, 1], [("long_name", "sweep grid")], 3, cells)]

    def header(begins):
        out = b"CDF\x01" + struct.pack(">I", 0)
        out += struct.pack(">II", 0x0A, 2) + name("lat") + struct.pack(">I", height) + name("lon") + \
            struct.pack(">I", width)
        out += attributes([("history", "made by the sweep")])
        out += struct.pack(">II", 0x0B, len(variables))
        for (key, dims, attrs, kind, data), begin in zip(variables, begins):
            size = len(data) + (-len(data) % 4)
            out += name(key) + struct.pack(">I", len(dims)) + b"".join(struct.pack(">I", d) for d in dims)
            out += attributes(attrs) + struct.pack(">III", kind, size, begin)
        return out

    start = len(header([0] * len(variables)))
    begins = []
    at = start
    for _, _, _, _, data in variables:
        begins.append(at)
        at += len(data) + (-len(data) % 4)
    body = b"".join(data + b"\0" * (-len(data) % 4) for _, _, _, _, data in variables)
    return header(begins) + body


class NetcdfScenario(RecentreScenario):
    """map_recentre on a netCDF classic file, to a new file or in place:
    no header beside it, the file the one output."""

    SHAPES = {"wide": (1440, 3, "20", 80, 20.0)}
    # netcdf4*: the same file as netCDF-4, made by nccopy, written by the
    # netCDF library under a named temporary.
    KINDS = ["netcdf", "netcdf_in_place", "netcdf_in_place_named", "netcdf4", "netcdf4_in_place"]
    in_files = True

    def __init__(self, binary, shape, kind):
        Scenario.__init__(self, binary, shape, kind)
        self.width, self.height, self.west, self.sx, self.edge = self.SHAPES[shape]
        self.in_place = "in_place" in kind
        self.in_map = "map.nc" if self.in_place else "in.nc"
        self.out_map = self.in_map if self.in_place else "out.nc"
        # No companions: the header is inside the file.
        self.in_hdr = self.header = self.result_header = None
        self.in_prj = self.out_prj = None
        self.cells = map_bytes(self.width, self.height)
        self.input = cdf_file(self.width, self.height, self.cells)
        self.hdf = kind.startswith("netcdf4")
        if self.hdf:
            self.input = self.converted(self.input)
        self.result = b""  # taken from the run without a fault
        self.edge_text = ""

    @staticmethod
    def converted(classic):
        """The classic file as netCDF-4, or b"" where nccopy is missing."""
        nccopy = shutil.which("nccopy")
        if nccopy is None:
            return b""
        with tempfile.TemporaryDirectory() as work:
            source, target = os.path.join(work, "c.nc"), os.path.join(work, "h.nc")
            with open(source, "wb") as f:
                f.write(classic)
            # Deflated and shuffled, so that its chunks move by the threads.
            subprocess.run([nccopy, "-k", "nc4", "-d", "1", "-s", source, target], check=True)
            with open(target, "rb") as f:
                return f.read()

    def run(self, strace, trace_args, timeout):
        """As any run; a netCDF-4 output that holds the result, laid out
        otherwise (the library's own path, where the threads' could not
        start), counts as the result."""
        r = super().run(strace, trace_args, timeout)
        if self.hdf and self.result:
            for name, data in r["files"].items():
                if data not in (self.input, self.result) and self.equivalent(data):
                    r["files"][name] = self.result
        return r

    def equivalent(self, data):
        """Whether `data` reads as the result does: its z, and ncdump -h."""
        ncdump = shutil.which("ncdump")
        if ncdump is None or not self.rolled(data):
            return False
        texts = []
        with tempfile.TemporaryDirectory() as work:
            for i, contents in enumerate((data, self.result)):
                path = os.path.join(work, f"{i}.nc")
                with open(path, "wb") as f:
                    f.write(contents)
                texts.append(subprocess.run([ncdump, "-h", path], capture_output=True, text=True).stdout
                             .split("\n", 1)[-1])
        return texts[0] == texts[1]

    def rolled(self, data):
        """Whether the file's z holds the input's cells rolled, as ncdump reads them."""
        ncdump = shutil.which("ncdump")
        if ncdump is None:
            return False
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "o.nc")
            with open(path, "wb") as f:
                f.write(data)
            text = subprocess.run([ncdump, "-v", "z", path], capture_output=True, text=True).stdout
        values = re.findall(r"-?\d+", text.split("z =", 1)[1]) if "z =" in text else []
        want = shifted(self.cells, self.width, self.height, self.sx, 0)
        return [int(v) for v in values] == [v - 65536 if v > 32767 else v
                                            for v in struct.unpack(f">{self.width * self.height}H", want)]

    def prepare(self, files, out_w):
        with open(os.path.join(files, self.in_map), "wb") as f:
            f.write(self.input)
        return [self.in_map, self.out_map, self.west]

    def outputs(self):
        return {self.out_map: self.result}

    def may_leave(self):
        return {self.in_map, self.out_map}

    def started(self, name, number, args):
        return name != "execve" and f'"{self.in_map}"' in args

    def learn(self, dry):
        # The run's own file, checked where it can be without a netCDF
        # reader: its rolled cells end it, and its history starts anew.
        data = dry["files"].get(self.out_map, b"")
        want = shifted(self.cells, self.width, self.height, self.sx, 0)
        right = self.rolled(data) if self.hdf else data.endswith(want) and b"map_recentre " in data
        if dry["status"] != 0 or not right:
            return f"exit {dry['status']}: {self.out_map} does not end in the rolled cells"
        self.result = data
        m = re.fullmatch(r"Shifted .* by \d+ columns: its western edge is now ([-+0-9.eE]+)\.\n",
                         dry["out"].decode(errors="replace"))
        if not m or float(m.group(1)) != self.edge:
            return f"standard output does not give the edge {self.edge}: {dry['out']!r}"
        self.edge_text = m.group(1)
        return None

    def check_files(self, case, r, broken, notes):
        status = r["status"]
        left = r["files"].get(self.in_map)
        if not self.in_place:
            if left != self.input:
                broken.append(("input damaged", f"{self.in_map} changed"))
            out = r["files"].get(self.out_map)
            if status == 1 and out is not None:
                broken.append(("failed run left output files", f"{self.out_map} ({len(out)} bytes)"))
            return out == self.result
        if left not in (self.input, self.result):
            broken.append(("input damaged", f"{self.in_map} holds {len(left or b'')} bytes, neither "
                           "original nor result"))
        if left == self.result and status != 0:
            broken.append(("replaced but failed", f"exit {status}"))
        return left == self.result


PROGRAMS = {"map_shift": ShiftScenario, "map_recentre": RecentreScenario}
# map_recentre's netCDF kinds, with the same binary.
NETCDF_PROGRAM = NetcdfScenario


def parse_calls(sc, log_path, skip_start):
    """The traced calls in order: (name, first argument's fd number, its path)."""
    calls = []
    started = not skip_start
    with open(log_path, errors="replace") as f:
        for line in f:
            m = CALL_LINE.match(line)
            if not m:
                continue
            name, args = m.group(2), m.group(3)
            fd = FIRST_FD.match(args)
            # Relative to the run's own directory, which the next run does not share.
            path = WORK_DIR.sub("", fd.group(2)) if fd else None
            number = fd.group(1) if fd else None
            if not started:
                if sc.started(name, number, args):
                    started = True
                else:
                    continue
            calls.append((name, number, path))
    return calls


def occurrence_list(calls):
    """(name, n, fd number, path) for every call, n counting per name from 1."""
    seen = {}
    listed = []
    for name, number, path in calls:
        seen[name] = seen.get(name, 0) + 1
        listed.append((name, seen[name], number, path))
    return listed


def full_counts(calls):
    counts = {}
    for name, _, _ in calls:
        counts[name] = counts.get(name, 0) + 1
    return counts


def check(sc, case, r):
    """The rules this run broke and what else is worth a look, each as a
    list of (kind, detail)."""
    name, when, number, path, errno = case
    broken = []
    notes = []
    if r["hung"]:
        return [("hang", "killed after the timeout")], notes
    status = r["status"]
    err = r["err"].decode(errors="replace").replace("\n", " | ")
    told = error_lines(r)

    output_right = sc.check_files(case, r, broken, notes)
    every, last = sc.every_line(r)
    full = r["out"] == every
    if status == 0 and sc.refused:
        pass  # told by the program's own check
    elif status == 0:
        if not output_right:
            broken.append(("success with a wrong map", "exit 0"))
        if not full:
            # Only the last line may be missing, and only with an error line.
            if not (r["out"] == every[:len(every) - len(last)] and told):
                broken.append(("success with lost lines", "standard output incomplete"))
    elif status == 1:
        # strace counts each process's calls apart: a run with a child has
        # its own first write, its Error! line, failed with the child's.
        own_line_failed = getattr(sc, "hdf", False) and name == "write" and when == 1
        if not told and own_line_failed:
            notes.append(("its Error! line failed with the child's first write", err.strip()[:120]))
        elif not told:
            broken.append(("failure without an Error! line", err.strip()[:120]))
    else:
        broken.append(("exit neither 0 nor 1", f"exit {status}: {err.strip()[:120]}"))

    if sc.refused:
        as_without = status == 1 and WORK_DIR.sub("", "\n".join(told)) == sc.refusal
    else:
        as_without = status == 0 and output_right and full
    on_map = path is not None and number not in ("1", "2")
    if errno == "EINTR" and name in RETRIED and on_map and not as_without:
        broken.append(("EINTR not retried", f"exit {status}: {err.strip()[:120]}"))

    for extra in sorted(set(r["files"]) - sc.may_leave()):
        if any(extra in line for line in told):
            notes.append(("temporary left, named in an Error! line", extra))
        else:
            broken.append(("temporary left", extra))
    tmp_left(r, told, broken, notes)
    return broken, notes


# Kinds tried with --kill, and the most kill points that may leave a named
# temporary, and a grid apart from its header.
KILL_WINDOWS = {
    ("map_shift", "in_place"): (1, 0),
    ("map_recentre", "envi_in_place"): (6, 1),
    ("map_recentre", "esri_in_place"): (6, 1),
    ("map_recentre", "envi"): (0, 1),
    ("map_recentre", "esri"): (0, 2),
    ("map_recentre", "netcdf_in_place"): (1, 0),
    ("map_recentre", "netcdf"): (0, 0),
}
KILL_NAMED = {("map_shift", "in_place_named"), ("map_recentre", "envi_in_place_named"),
              ("map_recentre", "esri_in_place_named"), ("map_recentre", "netcdf_in_place_named"),
              ("map_recentre", "netcdf4"), ("map_recentre", "netcdf4_in_place")}


def tmp_left(r, told, broken, notes):
    """A file left in TMPDIR breaks the rules, but for one whose name could
    not be removed that an "Error! " line names."""
    for name in sorted(r["tmp_left"]):
        if any(name in line for line in told):
            notes.append(("temporary left in TMPDIR, named in an Error! line", name))
        else:
            broken.append(("temporary left", "in TMPDIR: " + name))


def check_killed(sc, r):
    """What a run killed at one call left: the broken rules, and whether
    it left a named temporary and a grid apart from its header."""
    broken = []
    if r["hung"]:
        return [("hang", "killed after the timeout")], False, False
    left = r["files"]
    extras = sorted(set(left) - sc.may_leave())
    if r["tmp_left"]:
        broken.append(("temporary left", "in TMPDIR: " + " ".join(r["tmp_left"])))
    if isinstance(sc, NetcdfScenario):
        if sc.in_place and left.get(sc.in_map) not in (sc.input, sc.result):
            broken.append(("file damaged", "neither original nor result"))
        if not sc.in_place and left.get(sc.in_map) != sc.input:
            broken.append(("input damaged", f"{sc.in_map} changed"))
        if not sc.in_place and left.get(sc.out_map) not in (None, sc.result):
            broken.append(("output damaged", f"{sc.out_map} is not whole"))
        if sc.unnamed and any(left[n] != sc.result for n in extras):
            broken.append(("leftover not the result", ", ".join(extras)))
        return broken, bool(extras), False
    if isinstance(sc, ShiftScenario):
        if left.get(sc.in_name) not in (sc.input, sc.result):
            broken.append(("map damaged", "neither original nor result"))
        # Once the result is whole and named, the one leftover holds it.
        if sc.unnamed and any(left[n] != sc.result for n in extras):
            broken.append(("leftover not the result", ", ".join(extras)))
        return broken, bool(extras), False
    apart = False
    if sc.in_place:
        pairs = {(left.get(sc.in_map), left.get(sc.in_hdr))}
        if pairs == {(sc.result, sc.header)}:
            apart = True
            # The way back: the original grid is in a leftover.
            if not any(left[n] == sc.input for n in extras):
                broken.append(("original grid lost", "new grid, old header, and no leftover holds the "
                               "original grid: " + (", ".join(extras) or "no leftover")))
        elif pairs == {(None, sc.header)}:
            # Without swaps or hard links the original grid is renamed aside
            # before the new one comes in: of the grid's two leftovers, the
            # one with the higher number holds the original.
            apart = True
            aside = sorted((int(m.group(1)), n) for n in extras
                           for m in [re.fullmatch(re.escape(sc.in_map) + r"\.map_shift-\d+-(\d+)", n)] if m)
            if len(aside) != 2 or left[aside[-1][1]] != sc.input or left[aside[0][1]] != sc.result:
                broken.append(("grid gone, not aside", "no grid, the old header, and leftovers "
                               + (", ".join(extras) or "none")))
        elif pairs not in ({(sc.input, sc.header)}, {(sc.result, sc.result_header)}):
            broken.append(("map or header damaged", "neither the originals, the results nor the window"))
    else:
        for name, data in ((sc.in_map, sc.input), (sc.in_hdr, sc.header)):
            if left.get(name) != data:
                broken.append(("input damaged", f"{name} changed"))
        want = sc.outputs()
        present = {n for n in want if n in left}
        if any(left[n] != want[n] for n in present):
            broken.append(("output damaged", "a file of the output is not whole"))
        if present and sc.out_map not in present:
            broken.append(("companion without its grid", ", ".join(sorted(present))))
        apart = bool(present) and present != set(want)
    return broken, bool(extras), apart


# Kinds tried with --signal: every run that writes a file or holds a map.
SIGNAL_KINDS = {("map_shift", k) for k in ShiftScenario.KINDS} | {
    ("map_recentre", k) for k in ("envi", "esri", "envi_in_place", "esri_in_place", "envi_in_place_named",
                                  "esri_in_place_named", "netcdf", "netcdf_in_place", "netcdf_in_place_named",
                                  "netcdf4", "netcdf4_in_place")}


def check_signalled(sc, r):
    """What a run stopped by a handled signal at one call left: before the
    commit nothing changed and nothing is left; once it committed, the run
    ends 0 with the whole result."""
    if r["hung"]:
        return [("hang", "killed after the timeout")], []
    broken = []
    notes = []
    status = r["status"]
    left = r["files"]
    told = error_lines(r)
    for extra in sorted(set(left) - sc.may_leave()):
        if not any(extra in line for line in told):
            broken.append(("temporary left", f"{extra} ({len(left[extra])} bytes)"))
    tmp_left(r, told, broken, notes)
    piped_right = True
    if isinstance(sc, ShiftScenario):
        originals = {} if sc.pipe_in else {sc.in_name: sc.input}
        if sc.in_place:
            results, empty = {sc.in_name: sc.result}, {}
        elif sc.pipe_out:
            # What reached a pipe cannot be taken back; a success gives it whole.
            results, empty = dict(originals), {}
            piped_right = r["piped"] == sc.result
        else:
            results, empty = dict(originals, out=sc.result), dict(originals, out=b"")
    else:
        originals = {sc.in_map: sc.input, sc.in_hdr: sc.header}
        if sc.in_prj:
            originals[sc.in_prj] = sc.prj
        results = {**originals, **sc.outputs()} if not sc.in_place else {
            **originals, sc.in_map: sc.result, sc.in_hdr: sc.result_header}
        empty = {}
    state = {n: left.get(n) for n in set(originals) | set(results)}
    as_before = state == {n: originals.get(n) for n in state}
    # A new map_shift output may also be left empty.
    emptied = bool(empty) and state == {n: empty.get(n) for n in state}
    done = state == {n: results.get(n) for n in state} and piped_right
    if done and status != 0 and not sc.in_place:
        # Only a retry of a run that was already whole: beyond the rules.
        notes.append(("whole new output, exit by the signal", f"exit {status}"))
    elif done and status != 0:
        broken.append(("replaced but failed", f"exit {status}"))
    elif status == 0 and not done:
        broken.append(("success with a wrong map", "exit 0"))
    elif status != 0 and not (as_before or emptied):
        changed = ", ".join(f"{n} ({len(d) if d is not None else 'no'} bytes)"
                            for n, d in sorted(state.items(), key=lambda kv: kv[0])
                            if d != originals.get(n))
        if isinstance(sc, ShiftScenario) and not sc.in_place:
            broken.append(("stopped run left a half-written output", changed))
        elif not (sc.in_place and told and status == 1):
            broken.append(("stopped run changed files", changed))
    return broken, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+", metavar="binary",
                        help="a map_shift or map_recentre to try, told apart by name")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once")
    parser.add_argument("--timeout", type=float, default=30, help="seconds before a run counts as hung")
    parser.add_argument("--shapes", default="", help="only these shapes (comma-separated): wide, narrow")
    parser.add_argument("--kinds", default="", help="only these kinds (comma-separated): " + "; ".join(
        f"{p}: {','.join(c.KINDS)}" for p, c in PROGRAMS.items()))
    parser.add_argument("--calls", default="", help="only these calls (comma-separated)")
    parser.add_argument("--except-calls", default="", help="not these calls (comma-separated): mmap, "
                        "say, where a sanitizer's own allocations would fail first")
    parser.add_argument("--from-start", action="store_true", help="also fail the loader's calls")
    parser.add_argument("--notes", action="store_true", help="list the notes, not only count them")
    parser.add_argument("--kill", action="store_true", help="SIGKILL at every call instead of failing it")
    parser.add_argument("--signal", choices=["TERM", "INT", "HUP", "QUIT"],
                        help="this handled signal at every call instead of failing it")
    parser.add_argument("--dir", help="run every scenario, and its TMPDIR, in a directory here "
                        "(the file system under test); by default the system's temporary directory")
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    args = parser.parse_args()
    if args.kill and args.signal:
        parser.error("--kill or --signal, not both")
    signal = "KILL" if args.kill else args.signal
    if args.dir:
        set_work_base(args.dir)

    only = set(filter(None, args.calls.split(",")))
    excepted = set(filter(None, args.except_calls.split(",")))
    shapes = set(filter(None, args.shapes.split(",")))
    kinds = set(filter(None, args.kinds.split(",")))
    jobs = []
    unrunnable = []
    for binary in args.binaries:
        binary = os.path.abspath(binary)
        program = next((c for p, c in PROGRAMS.items() if os.path.basename(binary).startswith(p)), None)
        if program is None:
            parser.error(f"{binary}: not a map_shift or map_recentre")
        programs = [program] + ([NETCDF_PROGRAM] if program is RecentreScenario else [])
        for program, shape, kind in ((p, sh, k) for p in programs for sh in p.SHAPES for k in p.KINDS):
            if (shapes and shape not in shapes) or (kinds and kind not in kinds):
                continue
            if args.kill and (os.path.basename(binary), kind) not in set(KILL_WINDOWS) | KILL_NAMED:
                continue
            if args.signal and (os.path.basename(binary), kind) not in SIGNAL_KINDS:
                continue
            sc = program(binary, shape, kind)
            if getattr(sc, "hdf", False) and not sc.input:
                print(f"{sc.name()}: nccopy is missing, skipped")
                continue
            log = tempfile.mktemp(prefix="map_shift_sweep.", suffix=".log")
            if sc.plain_kind():
                # Find the O_TMPFILE open in a plain in-place run, then list
                # the calls of the run that falls back to a named temporary.
                plain = program(binary, shape, sc.plain_kind())
                plain.run(args.strace, ["-o", log, "-e", "trace=openat"], args.timeout)
                with open(log, errors="replace") as f:
                    opens = [line for line in f if CALL_LINE.match(line)]
                sc.tmpfile_openat = next((i + 1 for i, line in enumerate(opens) if "O_TMPFILE" in line), 0)
                if sc.tmpfile_openat == 0:
                    print(f"{sc.name()}: no O_TMPFILE open, skipped")
                    continue
                if not any(UNNAMED_OPEN.search(line) for line in opens):
                    print(f"{sc.name()}: no O_TMPFILE here, the plain kind falls back the same, skipped")
                    continue
            dry = sc.run(args.strace, ["-o", log, "-y"], args.timeout)
            wrong = sc.learn(dry)
            without = check(sc, ("none", 0, None, None, "none"), dry)
            if wrong or dry["status"] != (1 if sc.refused else 0) or without != ([], []):
                # On some file systems a kind cannot run at all: say so and go on.
                print(f"{sc.name()}: the run without a fault fails (exit {dry['status']}): "
                      f"{wrong or ''} {without[0]} {dry['err'].decode(errors='replace').strip()}",
                      file=sys.stderr)
                unrunnable.append(sc.name())
                os.unlink(log)
                continue
            with open(log, errors="replace") as f:
                sc.unnamed = sc.tmpfile_openat == 0 and any(UNNAMED_OPEN.search(line) for line in f)
            all_calls = parse_calls(sc, log, skip_start=False)
            calls = parse_calls(sc, log, skip_start=not args.from_start)
            os.unlink(log)
            # Count from the start of the process: strace's `when` does.
            offset = {}
            for name, n in full_counts(all_calls).items():
                offset[name] = n - full_counts(calls).get(name, 0)
            for name, n, number, path in occurrence_list(calls):
                # The netCDF library's threads wait on futexes, which fail
                # only as glibc aborts on: not a fault a run meets.
                library_waits = getattr(sc, "hdf", False) and name == "futex"
                if name in SKIPPED or name in excepted or library_waits or (only and name not in only):
                    continue
                if signal == "KILL" and name in KILL_SKIPPED:
                    continue
                if sc.tmpfile_openat and name == "openat":
                    continue  # one injection per call: that one is taken
                if number == "2" and name in ("write", "writev") and not signal:
                    continue  # an error line that fails cannot tell of itself
                for errno in [signal] if signal else ERRNOS.get(name, ["EIO"]):
                    jobs.append((sc, (name, n + offset[name], number, path, errno)))

    def one(job):
        sc, (name, when, number, path, errno) = job
        traced = name + (",openat" if sc.tmpfile_openat else "")
        what = f"signal={errno}" if errno == signal else f"error={errno}"
        r = sc.run(args.strace, ["-o", "/dev/null", "-e", f"trace={traced}",
                                 "-e", f"inject={name}:{what}:when={when}"], args.timeout)
        if errno == "KILL":
            return job, r, check_killed(sc, r)
        if errno == signal:
            return job, r, check_signalled(sc, r)
        return job, r, check(sc, job[1], r)

    if unrunnable:
        print(f"{len(unrunnable)} kinds fail without a fault: {', '.join(unrunnable)}")
    if args.kill:
        sys.exit(kill_report(jobs, one, args.jobs) or (2 if unrunnable else 0))
    if args.signal:
        sys.exit(signal_report(jobs, one, args.jobs, args.signal, args.notes) or (2 if unrunnable else 0))

    violations = []
    noted = []
    by_kind = {}
    notes_by_kind = {}
    cases = {}
    failing = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for job, r, (broken, notes) in pool.map(one, jobs):
            sc, (name, when, number, path, errno) = job
            program = os.path.basename(sc.binary)
            cases[program] = cases.get(program, 0) + 1
            failing += 1 if broken else 0
            where = f"{number}<{path}>" if path else ""
            for kind, detail in broken:
                key = f"{program}: {kind}"
                by_kind[key] = by_kind.get(key, 0) + 1
                violations.append(f"{sc.name()}: {name} #{when} {where} {errno}: {kind}: {detail}")
            for kind, detail in notes:
                key = f"{program}: {kind}"
                notes_by_kind[key] = notes_by_kind.get(key, 0) + 1
                noted.append(f"{sc.name()}: {name} #{when} {where} {errno}: {kind}: {detail}")
    for v in violations:
        print(v)
    if noted and args.notes:
        print("\nNotes, beyond the rules:")
        for n in noted:
            print(n)
    per_program = ", ".join(f"{p} {n}" for p, n in cases.items())
    print(f"\n{sum(cases.values())} cases ({per_program}), {failing} with violations, {len(violations)} violations")
    for kind, count in sorted(by_kind.items(), key=lambda kv: -kv[1]):
        print(f"  {count:5d}  {kind}")
    for kind, count in sorted(notes_by_kind.items(), key=lambda kv: -kv[1]):
        print(f"  {count:5d}  note: {kind}" + ("" if args.notes else " (--notes lists them)"))
    sys.exit(1 if violations else 2 if unrunnable else 0)


def signal_report(jobs, one, jobs_at_once, signal, list_notes):
    """Runs the signal points, prints what broke, and returns the exit status."""
    violations = []
    noted = []
    notes = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs_at_once)) as pool:
        for job, r, (broken, found) in pool.map(one, jobs):
            sc, (name, when, number, path, _) = job
            for kind, detail in broken:
                violations.append(f"{sc.name()}: SIG{signal} at {name} #{when}: {kind}: {detail}")
            for kind, detail in found:
                notes[kind] = notes.get(kind, 0) + 1
                noted.append(f"{sc.name()}: SIG{signal} at {name} #{when}: {kind}: {detail}")
    for v in violations:
        print(v)
    if noted and list_notes:
        print("\nNotes, beyond the rules:")
        for n in noted:
            print(n)
    print(f"\n{len(jobs)} SIG{signal} points, {len(violations)} violations")
    for kind, count in sorted(notes.items()):
        print(f"  {count:5d}  note: {kind}" + ("" if list_notes else " (--notes lists them)"))
    return 1 if violations else 0


def kill_report(jobs, one, jobs_at_once):
    """Runs the kill points, prints what broke and the windows per kind,
    and returns the exit status."""
    violations = []
    windows = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs_at_once)) as pool:
        for job, r, (broken, temp_left, apart) in pool.map(one, jobs):
            sc, (name, when, number, path, _) = job
            key = (os.path.basename(sc.binary), sc.kind)
            w = windows.setdefault(key + (sc.shape,), {"points": 0, "temp": [], "apart": [], "unnamed": sc.unnamed})
            w["points"] += 1
            if temp_left:
                w["temp"].append(f"{name} #{when}")
            if apart:
                w["apart"].append(f"{name} #{when}")
            for kind, detail in broken:
                violations.append(f"{sc.name()}: SIGKILL at {name} #{when}: {kind}: {detail}")
    for (program, kind, shape), w in sorted(windows.items()):
        # A named temporary may stay at any point; the window stays one.
        most_temp, most_apart = KILL_WINDOWS.get((program, kind), (w["points"], 1 if "recentre" in program else 0))
        if not w["unnamed"]:
            # Named from the start where there are no unnamed files, and
            # the commit takes more calls; each state is still checked.
            most_temp, most_apart = w["points"], w["points"]
        line = (f"{program} {shape}/{kind}: {w['points']} kill points; named temporary left at "
                f"{len(w['temp'])} ({', '.join(w['temp'][:6])}); grid apart from its header at "
                f"{len(w['apart'])} ({', '.join(w['apart'])})")
        print(line)
        if len(w["temp"]) > most_temp or len(w["apart"]) > most_apart:
            violations.append(f"{program} {shape}/{kind}: windows beyond the documented "
                              f"{most_temp} and {most_apart}")
    for v in violations:
        print(v)
    print(f"\n{len(jobs)} kill points, {len(violations)} violations")
    return 1 if violations else 0


if __name__ == "__main__":
    main()
