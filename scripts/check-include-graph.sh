#!/usr/bin/env bash
# Checks the include graph of src/ by folder: the core folders never include a header of the user
# interface, no two folders include each other (directly or round a longer loop), and code outside
# the storage folder includes only its public headers and never names its private helpers. Prints
# each offending include as file:line and fails when there is one.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec python3 - "$root" <<'PY'
import os, re, sys

root = sys.argv[1]
src = os.path.join(root, "src")
CORE = {"models", "storage", "exchange", "sync", "localapi", "services", "utils", "l10n"}
UI = {"widgets", "screens", "dialogs"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# What the storage folder shows the rest of the program: the database's operations (whose jobs
# get the connection type with them), the media folder, paths and preferences, and what start-up
# and the configuration and snapshot formats set up. Its other headers are its own.
STORAGE_PUBLIC = {
    "database_service.h", "media_service.h", "app_path_provider.h", "global_config_service.h",
    "tuning.h", "heap_policy.h", "huge_pages.h", "restore_copy.h", "settings_import_keys.h",
    "app_settings_loader.h",
}
STORAGE_PRIVATE_NAME = re.compile(r'\bdatabase_detail::')

def folder(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else None

# (from folder, to folder) -> ["file:line: #include ..."]
edges = {}
ui_uses = []
private_uses = []
for dirpath, _, names in os.walk(src):
    for name in sorted(names):
        if not name.endswith((".h", ".cpp", ".inc")):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, src)
        here = folder(rel)
        # Files at the top (main.cpp) belong to no folder; only the storage rule applies to them.
        with open(path, encoding="utf-8", errors="replace") as fh:
            for number, line in enumerate(fh, 1):
                if here != "storage" and STORAGE_PRIVATE_NAME.search(line):
                    private_uses.append(f"src/{rel}:{number}: {line.strip()}")
                m = INCLUDE.match(line)
                if not m:
                    continue
                spelled = m.group(1)
                beside = os.path.normpath(os.path.join(dirpath, spelled))
                target = beside if os.path.isfile(beside) else os.path.join(src, spelled)
                if not os.path.isfile(target):
                    continue
                there = folder(os.path.relpath(os.path.normpath(target), src))
                if there is None or there == here:
                    continue
                where = f"src/{rel}:{number}: #include \"{spelled}\""
                if there == "storage" and os.path.basename(target) not in STORAGE_PUBLIC:
                    private_uses.append(where)
                if here is None:
                    continue
                edges.setdefault((here, there), []).append(where)
                if here in CORE and there in UI:
                    ui_uses.append(where)

failed = False
if ui_uses:
    failed = True
    print("Core code includes user-interface headers:")
    for w in ui_uses:
        print("  " + w)
if private_uses:
    failed = True
    print("Code outside storage reaches its private parts (use an operation of DatabaseService):")
    for w in private_uses:
        print("  " + w)

# Folders that reach each other through the graph, found as strongly connected components.
graph = {}
for a, b in edges:
    graph.setdefault(a, set()).add(b)
    graph.setdefault(b, set())
index, low, stack, on_stack, comps = {}, {}, [], set(), []
def strong(v, counter=[0]):
    index[v] = low[v] = counter[0]; counter[0] += 1
    stack.append(v); on_stack.add(v)
    for w in sorted(graph[v]):
        if w not in index:
            strong(w); low[v] = min(low[v], low[w])
        elif w in on_stack:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop(); on_stack.discard(w); comp.append(w)
            if w == v:
                break
        comps.append(sorted(comp))
for v in sorted(graph):
    if v not in index:
        strong(v)

# Inside a group of folders that reach each other, the edge that closes a loop is taken to be
# the one with the fewest includes: it is printed in full, the other edges as counts.
def find_loop(nodes, live):
    seen, path = set(), []
    def walk(v):
        if v in path:
            return path[path.index(v):] + [v]
        if v in seen:
            return None
        seen.add(v); path.append(v)
        for w in sorted(live.get(v, ())):
            loop = walk(w)
            if loop:
                return loop
        path.pop()
        return None
    for v in sorted(nodes):
        loop = walk(v)
        if loop:
            return loop
    return None

for comp in comps:
    if len(comp) < 2:
        continue
    failed = True
    members = set(comp)
    inner = {e: w for e, w in edges.items() if e[0] in members and e[1] in members}
    live = {}
    for a, b in inner:
        live.setdefault(a, set()).add(b)
    offending = []
    while True:
        loop = find_loop(members, live)
        if not loop:
            break
        steps = list(zip(loop, loop[1:]))
        cut = min(steps, key=lambda e: (len(inner[e]), e))
        offending.append(cut)
        live[cut[0]].discard(cut[1])
    print("Folders that include each other: " + ", ".join(comp))
    for a, b in sorted(offending):
        back = f" (the other way: {len(inner[(b, a)])} includes)" if (b, a) in inner else ""
        print(f"  {a} -> {b}{back}:")
        for w in inner[(a, b)]:
            print("    " + w)
    rest = sorted(e for e in inner if e not in offending)
    if rest:
        print("  and, closing the loops: " + ", ".join(f"{a} -> {b} ({len(inner[(a, b)])})" for a, b in rest))

sys.exit(1 if failed else 0)
PY
