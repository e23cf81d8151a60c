#!/usr/bin/env python3
"""Fails every system call of a map_shift run in turn and checks what is left.

Run by hand (it is slow): tests/fault_sweep.py build/map_shift -j 8

For each map shape and each kind of run, one run without a fault is traced
to list its calls; then the run is repeated once per call and errno, failing
that one call (strace -e inject=CALL:error=ERRNO:when=N). Each run must keep
these rules:

  - the input is byte-identical, or, in place, either the original or the
    whole result;
  - exit 0 only with the exact output and every line of standard output,
    except a failure after the map is committed, which still exits 0 but
    prints an "Error! " line on standard error;
  - a replaced input always ends with exit 0;
  - EINTR on a read, write or sync of the map's files is retried, and the
    run succeeds;
  - a failed run prints an "Error! " line and exits 1, and leaves a plain
    output empty or absent;
  - no temporary is left, beside the map or in TMPDIR;
  - nothing hangs.

Calls made before the program first touches standard output belong to the
loader and the C library's start-up; they are left out unless --from-start.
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

# Calls on the map's files that must be retried when interrupted.
RETRIED = {
    "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64", "pwritev",
    "fsync", "fdatasync", "splice", "copy_file_range", "sendfile",
}

SHAPES = {"wide": (1500, 3, 7, -1), "narrow": (3, 500, 1, 123)}
KINDS = ["file", "in_place", "in_place_named", "pipe_in", "pipe_out", "pipe_both"]

CALL_LINE = re.compile(r"^(\d+) +([a-z0-9_]+)\((.*)$")
FIRST_FD = re.compile(r"^(-?\d+|AT_FDCWD)<([^>]*)>")
WORK_DIR = re.compile(re.escape(tempfile.gettempdir()) + r"/map_shift_sweep\.[^/]+/")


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


class Scenario:
    """One map shape and one kind of run, set up in a fresh directory."""

    def __init__(self, binary, shape, kind):
        self.binary = binary
        self.shape = shape
        self.kind = kind
        self.width, self.height, self.sx, self.sy = SHAPES[shape]
        self.input = map_bytes(self.width, self.height)
        self.result = shifted(self.input, self.width, self.height, self.sx, self.sy)
        self.tmpfile_openat = 0  # in_place_named: which openat is the O_TMPFILE one
        self.banner = b""  # taken from the run without a fault

    def name(self):
        return f"{self.shape}/{self.kind}"

    def run(self, strace, trace_args, timeout):
        """Runs the scenario once under strace; returns what it left."""
        work = tempfile.mkdtemp(prefix="map_shift_sweep.")
        try:
            return self._run_in(work, strace, trace_args, timeout)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _run_in(self, work, strace, trace_args, timeout):
        files = os.path.join(work, "files")
        tmpdir = os.path.join(work, "tmp")
        os.mkdir(files)
        os.mkdir(tmpdir)
        in_place = self.kind.startswith("in_place")
        pipe_in = self.kind in ("pipe_in", "pipe_both")
        pipe_out = self.kind in ("pipe_out", "pipe_both")
        in_path = os.path.join(files, "map" if in_place else "in")
        if not pipe_in:
            with open(in_path, "wb") as f:
                f.write(self.input)
        out_path = in_path if in_place else os.path.join(files, "out")
        out_r = out_w = None
        if pipe_out:
            out_r, out_w = os.pipe()
            out_path = f"/dev/fd/{out_w}"
        arg_in = "/dev/stdin" if pipe_in else in_path
        # The output may come or stay; nothing else may.
        before = sorted(set(os.listdir(files)) | ({os.path.basename(out_path)} if not pipe_out else set()))

        env = dict(os.environ, TMPDIR=tmpdir, ASAN_OPTIONS="detect_leaks=0")
        extra = []
        if self.kind == "in_place_named":
            extra = ["-e", f"inject=openat:error=EOPNOTSUPP:when={self.tmpfile_openat}"]
        cmd = [strace, "-f"] + trace_args + extra + [
            self.binary, arg_in, str(self.width), str(self.height), str(self.sx), str(self.sy),
            out_path]
        stdout_path = os.path.join(work, "stdout")
        stderr_path = os.path.join(work, "stderr")
        with open(stdout_path, "wb") as so, open(stderr_path, "wb") as se:
            proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if pipe_in else subprocess.DEVNULL,
                                    stdout=so, stderr=se, env=env,
                                    pass_fds=(out_w,) if pipe_out else (), start_new_session=True)
        piped = bytearray()
        threads = []
        if pipe_out:
            os.close(out_w)

            def drain():
                while True:
                    chunk = os.read(out_r, 65536)
                    if not chunk:
                        break
                    piped.extend(chunk)
            threads.append(threading.Thread(target=drain, daemon=True))
        if pipe_in:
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
        after = sorted(os.listdir(files))
        left_in = None
        if not pipe_in and os.path.exists(in_path):
            with open(in_path, "rb") as f:
                left_in = f.read()
        left_out = None
        if not pipe_out and not in_place and os.path.exists(out_path):
            with open(out_path, "rb") as f:
                left_out = f.read()
        return {
            "status": status, "hung": hung, "out": out, "err": err, "piped": bytes(piped),
            "in": left_in, "output": left_out, "before": before, "after": after,
            "tmp_left": os.listdir(tmpdir), "in_path": arg_in, "out_path": out_path,
        }

    def every_line(self, r):
        """Standard output of a complete run."""
        settings = (f"Input Map:   {r['in_path']}\nOutput Map:  {r['out_path']}\n"
                    f"Map X:       {self.width}\nMap Y:       {self.height}\n"
                    f"Moving in X: {self.sx}\nMoving in Y: {self.sy}\nWorking...\n")
        return self.banner + settings.encode() + b"All done!\n"


def parse_calls(log_path, skip_start):
    """The traced calls in order: (name, first argument's path or None)."""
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
                # Standard output is first touched by the C library's set-up
                # for the banner, after the loader is done.
                if number == "1" or (name == "write" and args.startswith("1<")):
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
    in_place = sc.kind.startswith("in_place")
    pipe_in = sc.kind in ("pipe_in", "pipe_both")
    pipe_out = sc.kind in ("pipe_out", "pipe_both")
    status = r["status"]
    err = r["err"].decode(errors="replace").replace("\n", " | ")
    has_error_line = any(line.startswith("Error! ") for line in err.splitlines())

    if in_place:
        replaced = r["in"] == sc.result
        if r["in"] != sc.input and not replaced:
            broken.append(("input damaged", f"map holds {len(r['in'] or b'')} bytes, neither original nor result"))
        if replaced and status != 0:
            broken.append(("replaced but failed", f"exit {status}"))
        map_right = replaced
    else:
        if not pipe_in and r["in"] != sc.input:
            broken.append(("input damaged", "the input file changed"))
        map_right = (r["piped"] if pipe_out else r["output"]) == sc.result

    full = r["out"] == sc.every_line(r)
    if status == 0:
        if not map_right:
            broken.append(("success with a wrong map", "exit 0"))
        if not full:
            # Only "All done!" may be missing, and only with an error line.
            lost_only_last = sc.every_line(r).startswith(r["out"]) and \
                r["out"].endswith(b"Working...\n")
            if not (lost_only_last and has_error_line):
                broken.append(("success with lost lines", "standard output incomplete"))
    elif status == 1:
        if not has_error_line:
            broken.append(("failure without an Error! line", err.strip()[:120]))
        left = r["piped"] if pipe_out else r["output"]
        on_stdout = number == "1"
        # A read of a pipe, in a run that reads one, reads the input.
        on_input = pipe_in and name in ("read", "readv", "splice") and (path or "").startswith("pipe:")
        if not in_place and left == sc.result and on_stdout:
            broken.append(("output finished but failed", f"exit {status}"))
        elif left and pipe_out and not sc.result.startswith(left):
            broken.append(("wrong bytes reached a piped output", f"{len(left)} bytes"))
        elif left and pipe_out and on_input and errno != "EINTR":
            broken.append(("input failure reached a piped output", f"{len(left)} bytes"))
        elif left and not in_place:
            # Beyond the rules: a full disk has always left what it took.
            notes.append(("failed run left output bytes", f"{len(left)} bytes"))
    else:
        broken.append(("exit neither 0 nor 1", f"exit {status}: {err.strip()[:120]}"))

    on_map = path is not None and number not in ("1", "2")
    if errno == "EINTR" and name in RETRIED and on_map and not (status == 0 and map_right and full):
        broken.append(("EINTR not retried", f"exit {status}: {err.strip()[:120]}"))

    extra = sorted(set(r["after"]) - set(r["before"]))
    if extra:
        broken.append(("temporary left", " ".join(extra)))
    if r["tmp_left"]:
        broken.append(("temporary left", "in TMPDIR: " + " ".join(r["tmp_left"])))
    return broken, notes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the map_shift to try")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once")
    parser.add_argument("--timeout", type=float, default=30, help="seconds before a run counts as hung")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated: " + ",".join(SHAPES))
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated: " + ",".join(KINDS))
    parser.add_argument("--calls", default="", help="only these calls (comma-separated)")
    parser.add_argument("--from-start", action="store_true", help="also fail the loader's calls")
    parser.add_argument("--notes", action="store_true", help="list the notes, not only count them")
    parser.add_argument("--strace", default=shutil.which("strace") or "strace")
    args = parser.parse_args()

    binary = os.path.abspath(args.binary)
    only = set(filter(None, args.calls.split(",")))
    jobs = []
    for shape in args.shapes.split(","):
        for kind in args.kinds.split(","):
            sc = Scenario(binary, shape, kind)
            log = tempfile.mktemp(prefix="map_shift_sweep.", suffix=".log")
            if kind == "in_place_named":
                # Find the O_TMPFILE open in a plain in-place run, then list
                # the calls of the run that falls back to a named temporary.
                plain = Scenario(binary, shape, "in_place")
                plain.run(args.strace, ["-o", log, "-e", "trace=openat"], args.timeout)
                with open(log, errors="replace") as f:
                    opens = [line for line in f if CALL_LINE.match(line)]
                sc.tmpfile_openat = next((i + 1 for i, line in enumerate(opens) if "O_TMPFILE" in line), 0)
                if sc.tmpfile_openat == 0:
                    print(f"{sc.name()}: no O_TMPFILE open, skipped")
                    continue
            dry = sc.run(args.strace, ["-o", log, "-y"], args.timeout)
            sc.banner = dry["out"].split(b"Input Map:")[0]
            if dry["status"] != 0 or check(sc, ("none", 0, None, None, "none"), dry) != ([], []):
                print(f"{sc.name()}: the run without a fault fails (exit {dry['status']}): "
                      f"{dry['err'].decode(errors='replace').strip()}", file=sys.stderr)
                sys.exit(2)
            all_calls = parse_calls(log, skip_start=False)
            calls = parse_calls(log, skip_start=not args.from_start)
            os.unlink(log)
            # Count from the start of the process: strace's `when` does.
            offset = {}
            for name, n in full_counts(all_calls).items():
                offset[name] = n - full_counts(calls).get(name, 0)
            for name, n, number, path in occurrence_list(calls):
                if name in SKIPPED or (only and name not in only):
                    continue
                if kind == "in_place_named" and name == "openat":
                    continue  # one injection per call: that one is taken
                for errno in ERRNOS.get(name, ["EIO"]):
                    jobs.append((sc, (name, n + offset[name], number, path, errno)))

    def one(job):
        sc, (name, when, number, path, errno) = job
        traced = name + (",openat" if sc.kind == "in_place_named" else "")
        r = sc.run(args.strace, ["-o", "/dev/null", "-e", f"trace={traced}",
                                 "-e", f"inject={name}:error={errno}:when={when}"], args.timeout)
        return job, r, check(sc, job[1], r)

    violations = []
    noted = []
    by_kind = {}
    notes_by_kind = {}
    done = 0
    failing = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for job, r, (broken, notes) in pool.map(one, jobs):
            done += 1
            sc, (name, when, number, path, errno) = job
            failing += 1 if broken else 0
            where = f"{number}<{path}>" if path else ""
            for kind, detail in broken:
                by_kind[kind] = by_kind.get(kind, 0) + 1
                violations.append(f"{sc.name()}: {name} #{when} {where} {errno}: {kind}: {detail}")
            for kind, detail in notes:
                notes_by_kind[kind] = notes_by_kind.get(kind, 0) + 1
                noted.append(f"{sc.name()}: {name} #{when} {where} {errno}: {kind}: {detail}")
    for v in violations:
        print(v)
    if noted and args.notes:
        print("\nNotes, beyond the rules:")
        for n in noted:
            print(n)
    print(f"\n{done} cases, {failing} with violations, {len(violations)} violations")
    for kind, count in sorted(by_kind.items(), key=lambda kv: -kv[1]):
        print(f"  {count:5d}  {kind}")
    for kind, count in sorted(notes_by_kind.items(), key=lambda kv: -kv[1]):
        print(f"  {count:5d}  note: {kind}" + ("" if args.notes else " (--notes lists them)"))
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
