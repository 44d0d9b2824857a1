#!/usr/bin/env python3
"""The build-cost report: a clean build of the `make test` configuration from an empty compiler cache, with the
CPU time, peak memory and output size of every compile and link step.

Usage: scripts/build-cost.sh [--source DIR] [--jobs N] [--cache-dir DIR] [--keep DIR] [--top N] [--target T...]
                            [-D NAME=VALUE...]

Every compile goes through a shim named `ccache` placed first on PATH (the build finds it as its ccache), which runs
the real ccache and records the step's CPU time (user + system of the whole process tree) and peak resident memory;
every link goes through the same shim as CMake's linker launcher. The cache starts empty (a fresh folder unless
--cache-dir names one), so every compile is a miss and the figures are what a new machine pays. The report prints the
totals, the wall time, and the most expensive translation units with the lines their preprocessed form holds.

The compiler is CMake's choice: the environment's CC and CXX (e.g. CC=clang-16 CXX=clang++-16) or
-D CMAKE_C_COMPILER=... -D CMAKE_CXX_COMPILER=...; the report names the one the build used.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

SHIM_LOG = "DC_COST_LOG"
SHIM_REAL = "DC_COST_REAL_CCACHE"


def run_shim(kind, argv):
    """Runs argv, appends one record line to the log, and exits with the step's status."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    output = ""
    if "-o" in argv:
        i = argv.index("-o")
        if i + 1 < len(argv):
            output = argv[i + 1]
    step = kind
    if kind == "compile" and "-c" not in argv:
        step = "other"
    line = "%s\t%.3f\t%.3f\t%d\t%s\n" % (step, usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss,
                                         os.path.join(os.getcwd(), output) if output else "")
    fd = os.open(os.environ[SHIM_LOG], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)
    sys.exit(os.waitstatus_to_exitcode(status) if status else 0)


def read_log(path):
    steps = []
    with open(path) as f:
        for line in f:
            kind, cpu, wall, rss, out = line.rstrip("\n").split("\t")
            steps.append({"kind": kind, "cpu": float(cpu), "wall": float(wall), "rss_kb": int(rss), "out": out})
    return steps


def preprocessed_lines(build_dir, output):
    """Lines of the preprocessed translation unit behind one object, from compile_commands.json."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    for c in commands:
        cmd = shlex.split(c["command"])
        if "-o" not in cmd:
            continue
        out = os.path.normpath(os.path.join(c["directory"], cmd[cmd.index("-o") + 1]))
        if out != os.path.normpath(output):
            continue
        # Drop the launcher (everything before the compiler), the output and the dependency file options.
        while cmd and not re.search(r"(g\+\+|gcc|c\+\+|clang\+\+|clang|cc)(-\d+)?$", cmd[0]):
            cmd.pop(0)
        clean, skip = [], False
        for a in cmd:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-MD", "-MMD", "-c"):
                continue
            clean.append(a)
        r = subprocess.run(clean + ["-E", "-o", "-"], cwd=c["directory"], capture_output=True, text=True,
                           errors="replace")
        return r.stdout.count("\n") if r.returncode == 0 else -1
    return -1


def source_of(build_dir, output):
    rel = os.path.relpath(output, build_dir)
    m = re.match(r"(.*)/CMakeFiles/[^/]+\.dir/(.*)\.o$", rel)
    if m:
        return m.group(2)
    return rel


def main():
    me = os.path.basename(sys.argv[0])
    if me == "ccache":
        run_shim("compile", [os.environ[SHIM_REAL]] + sys.argv[1:])
    if len(sys.argv) > 1 and sys.argv[1] == "--link-shim":
        run_shim("link", sys.argv[2:])

    p = argparse.ArgumentParser(description="clean-build cost report of the make test configuration")
    p.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--cache-dir", help="ccache folder to fill (default: a fresh temporary one)")
    p.add_argument("--keep", help="build in this folder and keep it (default: a temporary folder, removed)")
    p.add_argument("--top", type=int, default=20)
    p.add_argument("--target", nargs="+", default=["all"], help="what to build (default: everything make test builds)")
    p.add_argument("--sanitize", default="address")
    p.add_argument("-D", dest="defines", action="append", default=[], metavar="NAME=VALUE",
                   help="a CMake setting for the configure step, e.g. -D DC_PCH=OFF to compare a change")
    args = p.parse_args()

    real_ccache = shutil.which("ccache")
    if not real_ccache:
        sys.exit("build-cost: ccache is not installed (make deps)")
    work = tempfile.mkdtemp(prefix="dc-build-cost-")
    shim_dir = os.path.join(work, "shim")
    os.makedirs(shim_dir)
    os.symlink(os.path.abspath(__file__), os.path.join(shim_dir, "ccache"))
    build_dir = os.path.abspath(args.keep) if args.keep else os.path.join(work, "build")
    if os.path.exists(build_dir) and os.listdir(build_dir):
        sys.exit("build-cost: %s is not empty" % build_dir)
    cache_dir = os.path.abspath(args.cache_dir) if args.cache_dir else os.path.join(work, "ccache")
    log = os.path.join(work, "steps.tsv")

    env = dict(os.environ)
    env["PATH"] = shim_dir + os.pathsep + env["PATH"]
    env[SHIM_LOG] = log
    env[SHIM_REAL] = real_ccache
    env["CCACHE_DIR"] = cache_dir
    subprocess.run([real_ccache, "-z"], env=env, check=True, capture_output=True)
    link_shim = "%s;%s;--link-shim" % (sys.executable, os.path.abspath(__file__))
    subprocess.run(["cmake", "-S", args.source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DDC_SANITIZE=%s" % args.sanitize, "-DDC_TEST_SEAMS=ON",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                    "-DCMAKE_CXX_LINKER_LAUNCHER=%s" % link_shim, "-DCMAKE_C_LINKER_LAUNCHER=%s" % link_shim] +
                   ["-D" + d for d in args.defines],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    start = time.monotonic()
    subprocess.run(["cmake", "--build", build_dir, "-j", str(args.jobs), "--target"] + args.target, env=env,
                   check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    stats = subprocess.run([real_ccache, "--print-stats"], env=env, capture_output=True, text=True).stdout
    hits = sum(int(v) for k, v in re.findall(r"^(direct_cache_hit|preprocessed_cache_hit)\t(\d+)", stats, re.M))

    steps = read_log(log)
    compiles = [s for s in steps if s["kind"] == "compile"]
    links = [s for s in steps if s["kind"] == "link"]
    others = [s for s in steps if s["kind"] == "other"]
    obj_bytes = sum(os.path.getsize(s["out"]) for s in compiles if s["out"] and os.path.exists(s["out"]))
    compile_cpu = sum(s["cpu"] for s in compiles) + sum(s["cpu"] for s in others)
    link_cpu = sum(s["cpu"] for s in links)

    print("build-cost: %s (%s)" % (args.source, subprocess.run(["git", "-C", args.source, "rev-parse", "--short",
                                                                  "HEAD"], capture_output=True, text=True).stdout.strip()))
    print("  jobs %d, cores %d, compiler cache hits %d (0 means every compile was paid)" % (args.jobs, os.cpu_count(), hits))
    compiler = ""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                compiler = line.split("=", 1)[1].strip()
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    print("  compiler: %s (%s)" % (compiler, version))
    if args.defines:
        print("  settings: %s" % " ".join("-D" + d for d in args.defines))
    print("  wall time              %8.0f s" % wall)
    print("  compile CPU            %8.0f s  (%d translation units)" % (compile_cpu, len(compiles)))
    print("  link CPU               %8.0f s  (%d links)" % (link_cpu, len(links)))
    print("  object bytes           %8.1f MB" % (obj_bytes / 1e6))
    print("  largest compile memory %8.2f GB" % (max((s["rss_kb"] for s in compiles), default=0) / 1e6))
    print("  2-core projection      %8.0f s  (compile + link CPU / 2)" % ((compile_cpu + link_cpu) / 2))
    print("  the %d most expensive translation units (CPU s, peak GB, preprocessed lines):" % args.top)
    for s in sorted(compiles, key=lambda s: -s["cpu"])[:args.top]:
        print("    %7.1f  %5.2f  %8d  %s" % (s["cpu"], s["rss_kb"] / 1e6, preprocessed_lines(build_dir, s["out"]),
                                           source_of(build_dir, s["out"])))
    print("  the 5 most expensive links (CPU s):")
    for s in sorted(links, key=lambda s: -s["cpu"])[:5]:
        print("    %7.1f  %s" % (s["cpu"], os.path.relpath(s["out"], build_dir)))
    shutil.copy(log, os.path.join(build_dir, "build-cost-steps.tsv"))
    if not args.keep:
        shutil.rmtree(work)
    else:
        print("  steps: %s" % os.path.join(build_dir, "build-cost-steps.tsv"))
        shutil.rmtree(shim_dir)


if __name__ == "__main__":
    main()
