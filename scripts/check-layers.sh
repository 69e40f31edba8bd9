#!/usr/bin/env python3
"""The layer check: the rooms of the house and which rooms each may stand on, from one table.

    scripts/check-layers.sh [--root DIR] [--graph FILE.dot | BUILD_DIR]

Fails when
  - a shipped source (not a *_test.cpp, not under a testing/ folder, not in a test-only room)
    includes a header of a room its row does not list, or a test double (any testing/ folder);
  - any source outside crypto/, tests included, includes an OpenSSL header;
  - a folder holding C++ sources belongs to no room of the table;
  - given a build folder (or the dependency graph CMake draws with --graphviz), a shipped
    executable (norvanta, norvanta-*) links a test library (a *_testing library, GoogleTest or
    Google Benchmark), directly or not.
Every folder belongs to the room of its nearest listed ancestor: linux/testing is in linux.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# room → the rooms it may include besides its own. A room below another is listed first.
ROOMS = {
    "base": [],
    "crypto": ["base"],
    "platform": ["base"],
    "protocol": ["base", "crypto", "platform"],
    "core": ["base", "crypto", "protocol", "platform"],
    "state": ["base", "crypto", "protocol", "core", "platform"],
    "transport": ["base", "crypto", "protocol", "core", "platform"],
    "prompts": ["base", "core", "platform"],
    "setup": ["base", "crypto", "protocol", "core", "state", "platform"],
    # The phone keeps its state in a file replaced durably, as the Mac's state is.
    "phone": ["base", "crypto", "protocol", "platform", "state"],
    # The login module: loaded into sudo and su, it carries nothing but our base and PAM.
    "pam": ["base"],
    # The backends: leaves that only executables and tests choose.
    # The simulated login socket speaks the login module's records, as the real one does.
    "sim": ["base", "crypto", "platform", "pam"],
    "linux": ["base", "crypto", "platform", "pam"],
    "local_radio": ["base", "platform"],
    "app": ["base", "crypto", "protocol", "core", "state", "transport", "prompts", "setup",
            "platform"],
    "app/views": ["app", "base", "crypto", "protocol", "core", "state", "transport", "prompts",
                  "setup", "platform"],
    # The simulated world: the simulated backends with the logic's pieces over them; its app
    # platform apart, so that what stands below the app can use the world without it.
    "world": ["base", "crypto", "protocol", "core", "state", "transport", "setup", "platform",
              "phone", "sim"],
    "world/app": ["world", "app", "base", "crypto", "protocol", "core", "state", "transport",
                  "prompts", "setup", "platform", "phone", "sim"],
    # The executables: they pick the backends.
    "app/exe": ["app", "app/views", "base", "crypto", "protocol", "core", "state", "transport",
                "prompts", "setup", "platform", "phone", "sim", "linux", "local_radio", "world",
                "world/app"],
    "tools": ["base", "crypto", "protocol", "core", "state", "transport", "setup", "platform",
              "phone", "sim", "linux", "local_radio"],
}
# Rooms that hold only tests, benchmarks and fuzz targets: they may reach anywhere.
TEST_ROOMS = {"bench", "fuzz", "platform/suites", "prompts/linux", "app/linux"}
SKIPPED = {"build", ".git", ".cache"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
OPENSSL = re.compile(r'^\s*#\s*include\s*[<"]openssl/')


def room_of(path, rooms):
    """The nearest listed ancestor folder of a path, or None."""
    parts = path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in rooms:
            return candidate
        parts.pop()
    return None


def is_test_code(path, room):
    return (room in TEST_ROOMS or path.endswith("_test.cpp") or "/testing/" in f"/{path}")


def check_sources(root):
    problems = []
    every_room = set(ROOMS) | TEST_ROOMS
    sources = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                sources.append(os.path.relpath(os.path.join(folder, name), root))
    for path in sources:
        room = room_of(path, every_room)
        if room is None:
            problems.append(f"{path} is in no room of the layer table")
            continue
        test_code = is_test_code(path, room)
        allowed = {room, *ROOMS.get(room, [])}
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                if OPENSSL.match(line) and room != "crypto":
                    problems.append(f"{path}:{number} includes OpenSSL; only crypto/ may")
                match = INCLUDE.match(line)
                if not match or test_code:
                    continue
                include = match.group(1)
                if "/testing/" in f"/{include}":
                    problems.append(f"{path}:{number} includes the test double \"{include}\" "
                                    "in shipped code")
                    continue
                target = room_of(include, every_room)
                if target is not None and target not in allowed:
                    problems.append(f"{path}:{number} includes \"{include}\" from {target}/, "
                                    f"which {room}/ may not stand on")
    return problems, len(sources)


def check_build(build_dir):
    """check_links over the target graph CMake draws for a configured build folder."""
    with tempfile.TemporaryDirectory(prefix="norvanta-layers-") as out:
        dot = os.path.join(out, "targets.dot")
        subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build_dir, check=True,
                       stdout=subprocess.DEVNULL)
        return check_links(dot)


def check_links(dot):
    nodes, edges, executables = {}, {}, set()
    node = re.compile(r'^\s*"(\w+)"\s*\[\s*label\s*=\s*"([^"]+)"(?:.*shape\s*=\s*(\w+))?')
    edge = re.compile(r'^\s*"(\w+)"\s*->\s*"(\w+)"')
    with open(dot, encoding="utf-8") as graph:
        for line in graph:
            if match := edge.match(line):
                edges.setdefault(match.group(1), set()).add(match.group(2))
            elif match := node.match(line):
                nodes[match.group(1)] = match.group(2)
                if match.group(3) == "egg":
                    executables.add(match.group(1))
    # The commands a person runs are named norvanta or norvanta-*; test binaries, benchmarks and
    # fuzz targets use underscores.
    shipped = re.compile(r"^norvanta(-[a-z-]+)?$")
    test_library = re.compile(r"(_testing$|^GTest::|gtest|gmock|benchmark)")
    problems = []
    for start in sorted(executables, key=lambda n: nodes[n]):
        name = nodes[start]
        if not shipped.match(name):
            continue
        seen, stack = {start}, [(start, [name])]
        while stack:
            current, trail = stack.pop()
            for nxt in edges.get(current, ()):
                if nxt in seen:
                    continue
                seen.add(nxt)
                label = nodes.get(nxt, nxt)
                if test_library.search(label):
                    problems.append(f"the shipped executable {name} links the test library "
                                    f"{label} ({' -> '.join(trail + [label])})")
                stack.append((nxt, trail + [label]))
    return problems, sum(1 for n in executables if shipped.match(nodes[n]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--graph")
    parser.add_argument("build_dir", nargs="?")
    args = parser.parse_args()
    problems, count = check_sources(args.root)
    summary = f"{count} sources: every include points down, only crypto/ includes OpenSSL"
    if args.graph or args.build_dir:
        link_problems, shipped = (check_links(args.graph) if args.graph
                                  else check_build(args.build_dir))
        problems += link_problems
        summary += f", {shipped} shipped executables link no test library"
    for problem in problems:
        print(f"layers: {problem}")
    if problems:
        return 1
    print(f"layers: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
