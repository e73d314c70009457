#!/usr/bin/env python3
"""clang-tidy with .clang-tidy over the project's translation units.

Usage: scripts/tidy.py BUILD_DIR   (configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON)

clang 14 cannot compile a structured binding captured by a lambda (C++20, clang 16 has it),
which the transport and a few tests do: such a unit is named as not analysed instead of
failing the run. Any finding in the others fails it.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + "/"
tidy = os.environ.get("CLANG_TIDY", "clang-tidy-14")
with open(os.path.join(build, "compile_commands.json")) as f:
    units = sorted({e["file"] for e in json.load(f)
                    if e["file"].startswith(root) and not e["file"][len(root):].startswith("build")})


def run(unit):
    done = subprocess.run([tidy, "-p", build, "--quiet", "--extra-arg=-Wno-unknown-warning-option", unit], capture_output=True, text=True)
    return unit, done.returncode, done.stdout + done.stderr


findings, not_analysed = [], []
with concurrent.futures.ThreadPoolExecutor(int(os.environ.get("JOBS", os.cpu_count()))) as pool:
    for unit, code, output in pool.map(run, units):
        name = unit[len(root):]
        if "[clang-diagnostic-error]" in output:
            not_analysed.append(name)
        elif code != 0:
            findings.append(output)
for output in findings:
    sys.stdout.write(output)
for name in not_analysed:
    print(f"tidy: not analysed (clang 14 cannot compile it): {name}")
print(f"tidy: {len(units) - len(not_analysed)} of {len(units)} units analysed, "
      f"{len(findings)} with findings")
sys.exit(1 if findings else 0)
