#!/usr/bin/env python3
"""Each folder includes only headers of its own library and of the libraries that library links.

Every library takes the whole tree as its include path, so only this check keeps an include from
crossing the layers. CMake's own account of the build (its file API, from a configure into a
scratch directory, or from BUILD-DIR when given) says which sources make each target, its include
directories and what it links. For each target, every #include "..." or <...> that names a file of
the tree is followed, and the file it names must lie in a folder of a library the target links
(through the libraries it links in turn) or in its own folders. A library answers for every file in
its folders, headers its sources do not include as well. Programs (tests, tools, bench) may also
use headers that belong to no library, the shared test pieces, and answer for what those include.

    .ci/layers.py [BUILD-DIR]

Prints each crossing (file, include, target, what the target links) and exits 1 if there is one.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY"}


def codemodel(build):
    """The targets of the build's configuration, each as CMake's file API describes it."""
    query = os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2")
    os.makedirs(os.path.dirname(query), exist_ok=True)
    open(query, "a").close()
    subprocess.run(["cmake", "-S", ROOT, "-B", build], check=True, stdout=subprocess.DEVNULL)
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    index = max(f for f in os.listdir(reply) if f.startswith("index-"))
    with open(os.path.join(reply, index)) as f:
        model_file = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
    with open(os.path.join(reply, model_file)) as f:
        config = json.load(f)["configurations"][0]
    targets = []
    for entry in config["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            targets.append(json.load(f))
    return targets


def in_tree(path):
    """A file of the sources: under the root, not in a build directory there."""
    r = os.path.relpath(os.path.realpath(path), ROOT)
    return not r.startswith("..") and not r.split(os.sep)[0].startswith("build")


def rel(path):
    return os.path.relpath(os.path.realpath(path), ROOT)


def links_of(target, by_id, by_artifact):
    """The libraries a target links, transitively. A program's come from its link line (an
    add_dependencies on a program gives no headers); a library's from its dependencies."""
    if target["type"] in LIBRARY_TYPES:
        deps = [by_id[d["id"]] for d in target.get("dependencies", [])]
        return {d["name"] for d in deps if d["type"] in LIBRARY_TYPES}
    names = set()
    # Paths on the link line are relative to where the generator links: the top of the build
    # (Ninja) or the target's own build folder (Makefiles).
    here = target.get("paths", {}).get("build", ".")
    for fragment in target.get("link", {}).get("commandFragments", []):
        if fragment.get("role") == "libraries":
            path = fragment["fragment"]
            name = by_artifact.get(os.path.normpath(path)) or by_artifact.get(
                os.path.normpath(os.path.join(here, path)))
            if name:
                names.add(name)
    return names


def resolve(name, quoted, including, include_dirs):
    """The file an include names, as the compiler looks for it; None when not in the tree."""
    dirs = ([os.path.dirname(including)] if quoted else []) + include_dirs
    for d in dirs:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate):
            return os.path.realpath(candidate) if in_tree(candidate) else None
    return None


def main():
    if len(sys.argv) > 1:
        targets = codemodel(os.path.realpath(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="ksz-layers-") as build:
            targets = codemodel(build)
    by_id = {t["id"]: t for t in targets}
    libraries = [t for t in targets if t["type"] in LIBRARY_TYPES]
    by_artifact = {}
    for lib in libraries:
        for artifact in lib.get("artifacts", []):
            by_artifact[os.path.normpath(artifact["path"])] = lib["name"]

    def source_files(t):
        return [os.path.join(ROOT, s["path"]) for s in t.get("sources", [])
                if not s.get("isGenerated") and in_tree(os.path.join(ROOT, s["path"]))]

    folder_owner = {}  # folder -> the library whose sources are in it (a header-only one's own)
    for lib in libraries:
        folders = {rel(os.path.dirname(src)) for src in source_files(lib)}
        for folder in folders or {lib.get("paths", {}).get("source", ".")}:
            folder_owner[folder] = lib["name"]

    crossings = set()
    files_read = set()
    for target in targets:
        sources = source_files(target)
        if not sources:
            continue
        is_library = target["type"] in LIBRARY_TYPES
        links = links_of(target, by_id, by_artifact)
        own = {rel(os.path.dirname(s)) for s in sources}
        allowed = own | {f for f, owner in folder_owner.items() if owner in links}
        include_dirs = []
        for group in target.get("compileGroups", []):
            for inc in group.get("includes", []):
                if inc["path"] not in include_dirs:
                    include_dirs.append(inc["path"])
        # A library answers for every file in its folders; a program for its sources and the
        # shared pieces they reach, which belong to no library.
        todo = list(sources)
        if is_library:
            for folder in own:
                names = sorted(os.listdir(os.path.join(ROOT, folder)))
                todo += [os.path.join(ROOT, folder, n) for n in names if n.endswith(".h")]
        seen = set()
        while todo:
            path = os.path.realpath(todo.pop())
            if path in seen:
                continue
            seen.add(path)
            files_read.add(path)
            with open(path, errors="replace") as f:
                text = f.read()
            for quote, name in INCLUDE.findall(text):
                found = resolve(name, quote == '"', path, include_dirs)
                where = f'{rel(path)} includes "{name}"'
                if found is None:
                    if is_library and quote == '"':
                        crossings.add(f"{where}, no file on {target['name']}'s include path")
                    continue
                folder = rel(os.path.dirname(found))
                owner = folder_owner.get(folder)
                if folder not in allowed and (owner is not None or is_library):
                    links_text = ", ".join(sorted(links)) or "nothing"
                    crossings.add(f"{where} (of {owner or 'no library'}), but {target['name']}"
                                  f" links only: {links_text}")
                if not is_library and owner is None:
                    todo.append(found)

    for crossing in sorted(crossings):
        print(f"layers: {crossing}")
    if crossings:
        print(f"layers: {len(crossings)} include(s) cross the layers; link the library or move the"
              " piece to a layer below")
        return 1
    print(f"layers: {len(files_read)} files of {len(targets)} targets include only what their"
          " targets link")
    return 0


if __name__ == "__main__":
    sys.exit(main())
