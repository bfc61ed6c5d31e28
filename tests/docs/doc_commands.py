#!/usr/bin/env python3
"""Runs the commands that README.md and docs/integration.md show, as written, on generated files.

Every line of every code block is either run here or named in SKIPPED with the reason (the build
itself, installing, other machines): a block added to the documents without one or the other
fails this test, and so does an example that stops working.

    doc_commands.py SOURCE_DIR TOOL CXX STATIC_LIBRARY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Lines of the documents' blocks that this test does not run, by their start, and why.
SKIPPED = {
    "scripts/demo.sh": "installs packages and builds in the source tree; CI runs the same build",
    "scripts/test.sh": "is what CI runs",
    "scripts/install-deps.sh": "installs packages",
    "cmake ": "the build itself, which CI runs",
    "build-bench/": "benchmarks print figures and take minutes; CI builds them",
    "windows/make_zip.sh": "needs the MinGW builds; the windows tests build and check the zip",
    "tests/sanitizers/robustness.sh": "the sanitizer and fuzz tests run it",
    "cc ": "needs an installed tree; the packaging tests build consumers against one",
    "python3 -m venv": "installs into a virtual environment; the python tests build the module",
    "pip ": "builds a wheel; the python tests build the module",
    "sudo ": "installs system-wide",
    "parallel -S": "needs other hosts",
    "python3 -m echocancel.cluster": "needs the Python package installed; the python tests run the cluster",
    "sched$": "on another host (a Dask scheduler)",
    "worker1$": "on another host (a Dask worker)",
    "worker2$": "on another host (a Dask worker)",
    "client$": "on another host",
    "echocancel batch manifest.csv --shard": "the second line of the parallel example above",
    "build/echocancel conformance [": "a synopsis (options in brackets), not a command",
    "man -l build/echocancel.1": "reads the page the build made; man_page_installed checks the page",
    "ctest --test-dir build-arm64": "the arm64_suite_under_emulation test runs the cross build's suite",
    "ECHOCANCEL_PROCESSOR_LEVEL=baseline qemu-aarch64": "the arm64_suite_under_emulation test runs the ARM tool",
}
# The README's folder layout is an indented block but no command.
NOT_COMMANDS = ("src/", "host/", "cli/", "live/", "python/", "tests/")


def blocks(path):
    """(first line number, language, lines) of the fenced and the indented blocks."""
    lines = open(path, encoding="utf-8").read().split("\n")
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^```(\w*)", line)
        if fence:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            out.append((start + 1, fence.group(1) or "text", body))
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            out.append((start + 1, "shell", body))
            continue
        i += 1
    return out


def commands(body):
    """The block's commands: comments dropped, continued lines joined."""
    joined, out = "", []
    for line in body:
        text = line.rstrip()
        if text.endswith("\\"):
            joined += text[:-1] + " "
            continue
        text = joined + text
        joined = ""
        if text.strip():
            out.append(text.strip())
    return out


def without_comment(command):
    # A '#' after two spaces starts the documents' comments; none of the commands quote one.
    return re.split(r"\s{2,}#", command)[0].strip()


def make_fixtures(tool, work):
    """The demo's call in out/demo, as scripts/demo.sh leaves it for the README; far.wav and mic.wav
    and the folders of calls the integration guide names."""
    demo = os.path.join(work, "out", "demo")
    subprocess.run([tool, "demo", "-q", demo], check=True, capture_output=True)
    shutil.copy(os.path.join(demo, "far.wav"), os.path.join(work, "far.wav"))
    shutil.copy(os.path.join(demo, "near.wav"), os.path.join(work, "mic.wav"))
    for folder in ("calls", "clean"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    for call in ("0001", "0002"):
        shutil.copy(os.path.join(work, "far.wav"), os.path.join(work, "calls", call + "_far.wav"))
        shutil.copy(os.path.join(work, "mic.wav"), os.path.join(work, "calls", call + "_mic.wav"))


def manifest_from(path):
    """The integration guide's manifest block, as written."""
    for _, language, body in blocks(path):
        if body and body[0].startswith("far,near,output"):
            return "\n".join(body) + "\n"
    return None


def run_tool_command(command, tool, work, where):
    argv = command.split()
    argv[0] = tool
    result = subprocess.run(argv, cwd=work, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        return f"{where}: `{command}` exited {result.returncode}: {result.stderr.strip()[-400:]}"
    return None


def compile_host_snippet(body, source, cxx, library, work, where):
    """The C++ host example, compiled and run with the frames it leaves to the host."""
    includes = [l for l in body if l.startswith("#include")]
    code = [l for l in body if not l.startswith("#include")]
    program = "\n".join(
        ["#include <cstdint>"] + includes +
        ["static int frames = 0;",
         "static bool NextFrames(int16_t* far, int16_t* mic) {",
         "    for (int i = 0; i < 160; ++i) { far[i] = (int16_t)((i * 37) % 2000 - 1000); mic[i] = far[i] / 4; }",
         "    return frames++ < 300;",
         "}",
         "static void Send(const int16_t*) {}",
         "int main() {"] + code + ["    return 0;", "}"])
    path = os.path.join(work, "host.cpp")
    open(path, "w").write(program)
    binary = os.path.join(work, "host")
    build = subprocess.run([cxx, "-std=c++17", "-I", os.path.join(source, "src", "interface"), path, library,
                            "-o", binary], capture_output=True, text=True)
    if build.returncode != 0:
        return f"{where}: the C++ example does not compile: {build.stderr.strip()[-600:]}"
    ran = subprocess.run([binary], capture_output=True, text=True, timeout=60)
    if ran.returncode != 0:
        return f"{where}: the C++ example exited {ran.returncode}"
    return None


def main():
    source, tool, cxx, library = (os.path.abspath(a) if os.path.exists(a) else a for a in sys.argv[1:5])
    failures, ran = [], 0
    with tempfile.TemporaryDirectory(prefix="echocancel-doc-") as work:
        make_fixtures(tool, work)
        manifest = manifest_from(os.path.join(source, "docs", "integration.md"))
        for document in ("README.md", os.path.join("docs", "integration.md")):
            path = os.path.join(source, document)
            for line, language, body in blocks(path):
                where = f"{document}:{line}"
                if language == "cpp":
                    failure = compile_host_snippet(body, source, cxx, library, work, where)
                    failures += [failure] if failure else []
                    ran += 1
                    continue
                if language not in ("shell", "text", "sh", "bash"):
                    continue  # cmake, c, python: covered by the packaging and python tests
                if language == "text" and not any(l.startswith(("echocancel ", "build/echocancel ")) for l in body):
                    continue  # a manifest, a PipeWire configuration, a GStreamer pipeline: data, or the live tests'
                for command in commands(body):
                    plain = without_comment(command)
                    if plain.startswith("#"):
                        continue
                    if any(plain.startswith(p) for p in SKIPPED) or plain.startswith(NOT_COMMANDS):
                        continue
                    if plain.startswith("build/echocancel ") or plain.startswith("echocancel "):
                        if " batch manifest.csv" in plain and manifest:
                            # The guide's own manifest; the README's batch runs the one the demo wrote.
                            open(os.path.join(work, "manifest.csv"), "w").write(manifest)
                        failure = run_tool_command(plain, tool, work, where)
                        failures += [failure] if failure else []
                        ran += 1
                        continue
                    failures.append(f"{where}: `{plain}` is neither run nor skipped by tests/docs/doc_commands.py")
        # What the README's examples promise: the output and the report, the batch's output.
        for made in ("cancelled.wav", "cancelled.html", "batch_out.wav"):
            if not os.path.exists(os.path.join(work, "out", "demo", made)):
                failures.append(f"README.md: the examples left no out/demo/{made}")
    for failure in failures:
        print(failure)
    print(f"{ran} documented commands run, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
