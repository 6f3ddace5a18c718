#!/usr/bin/env bash
# Moves the storage, exchange, sync and local API files out of src/services and src/utils, and
# the feature dialogs out of src/widgets, into src/storage, src/exchange, src/sync,
# src/localapi and src/dialogs; their tests follow into tests/<folder>. Every quoted #include in
# src, tests and bench (fuzz targets included) is rewritten to the new place, and so is every
# mention of a moved path in CMake lists, scripts and comments. The CMake lists learn the new
# folders.
#
# Run at the root of a checkout (a clean work tree is best: the moves are `git mv`). Safe to run
# again: a file already in its new place is skipped with a message, a file that no longer exists
# is reported, and a file no rule knows stays where it is and is listed. An include the script
# cannot resolve that names a moved file's stem stops it before anything is written.
#
#   bash scripts/move-into-wings.sh            do it
#   bash scripts/move-into-wings.sh --dry-run  print the plan only
#
# Kept only until the move lands; it is deleted with it.
set -euo pipefail
if [ ! -f CMakeLists.txt ] || [ ! -d src ] || [ ! -d tests ]; then
  echo "move-into-wings.sh: run at the root of a quibbet checkout" >&2
  exit 2
fi
exec python3 - "$@" <<'PY'
import fnmatch, os, re, subprocess, sys

DRY = "--dry-run" in sys.argv[1:]

# ---------------------------------------------------------------------------------------------
# Where files go. Rules are (folder, basename glob, new folder); the first matching rule wins.
# A glob names a stem with its extensions ("card_cache.*") or a family ("database_*").
SRC_RULES = [
    # storage: the SQLite worker and connections, DatabaseService, schema and upgrades, caches,
    # the checkpointer, the full-text index, the side-by-side readers, the SQLite helpers.
    ("src/services", "database_*", "src/storage"),
    ("src/services", "card_cache.*", "src/storage"),
    ("src/services", "card_cache_growth.*", "src/storage"),
    ("src/services", "card_log_changes.*", "src/storage"),
    ("src/services", "card_log_counts.*", "src/storage"),
    ("src/services", "deferred_cards.*", "src/storage"),
    ("src/services", "fts_*", "src/storage"),
    ("src/services", "open_check.*", "src/storage"),
    ("src/services", "ranked_copy.*", "src/storage"),
    ("src/services", "wal_checkpointer.*", "src/storage"),
    ("src/services", "schema*", "src/storage"),
    ("src/services", "snapshot_read*", "src/storage"),
    ("src/services", "pragma_*", "src/storage"),
    ("src/services", "tuning.*", "src/storage"),
    # Where the program keeps its files and the preferences beside the profiles: storage
    # itself opens profiles by them.
    ("src/services", "app_path_provider.*", "src/storage"),
    ("src/services", "global_config_service.*", "src/storage"),
    ("src/utils", "sqlite_*", "src/storage"),
    ("src/utils", "file_write_gate.*", "src/storage"),
    ("src/utils", "wal_write_gather.*", "src/storage"),
    ("src/utils", "pragma_*", "src/storage"),
    ("src/utils", "snapshot_read*", "src/storage"),
    ("src/utils", "tuning.*", "src/storage"),
    # exchange: file formats and the classes that read and write them.
    ("src/services", "text_service*", "src/exchange"),
    ("src/services", "csv_row_stream.*", "src/exchange"),
    ("src/services", "import_export_*", "src/exchange"),
    ("src/services", "package_archive.*", "src/exchange"),
    ("src/services", "package_service.*", "src/exchange"),
    ("src/services", "settings_import.*", "src/exchange"),
    # sync: the engine, its steps and the cloud's data endpoints.
    ("src/services", "sync_*", "src/sync"),
    ("src/services", "remote_provider.*", "src/sync"),
    ("src/services", "card_repository.*", "src/sync"),
    ("src/services", "media_service_cloud.cpp", "src/sync"),
    # A small record the card writes and the media service share.
    ("src/services", "image_pass.h", "src/models"),
    # localapi: the loopback server, its routes and MCP.
    ("src/services", "local_api_*", "src/localapi"),
    # dialogs: feature dialogs, and the parts only they are made of (a widget that opens a
    # feature dialog goes with it, so that widgets never include dialogs).
    ("src/widgets", "about_dialog.*", "src/dialogs"),
    ("src/widgets", "auth_dialog.*", "src/dialogs"),
    ("src/widgets", "card_conflict_dialog.*", "src/dialogs"),
    ("src/widgets", "card_edit_dialogs.*", "src/dialogs"),
    ("src/widgets", "card_search_dialog.*", "src/dialogs"),
    ("src/widgets", "cloud_services_dialog.*", "src/dialogs"),
    ("src/widgets", "configuration_dialog.*", "src/dialogs"),
    ("src/widgets", "data_hub_dialog.*", "src/dialogs"),
    ("src/widgets", "fsrs_settings_dialog.*", "src/dialogs"),
    ("src/widgets", "guest_backup_dialog.*", "src/dialogs"),
    ("src/widgets", "inbox_dialog.*", "src/dialogs"),
    ("src/widgets", "piper_dialog.*", "src/dialogs"),
    ("src/widgets", "profile_dialog.*", "src/dialogs"),
    ("src/widgets", "reminder_settings_dialog.*", "src/dialogs"),
    ("src/widgets", "restore_confirmation_dialog.*", "src/dialogs"),
    ("src/widgets", "sync_log_dialog.*", "src/dialogs"),
    ("src/widgets", "tts_voice_dialog.*", "src/dialogs"),
    ("src/widgets", "account_management_forms.*", "src/dialogs"),
    ("src/widgets", "backup_list.*", "src/dialogs"),
    ("src/widgets", "import_preview.*", "src/dialogs"),
    ("src/widgets", "profile_header.*", "src/dialogs"),
    ("src/widgets", "sync_progress_button.*", "src/dialogs"),
    # The group screen's panel of recent cards opens the card editor: it goes beside its screen.
    ("src/widgets", "recently_added_panel.*", "src/screens"),
]

TEST_RULES = [
    # storage
    ("tests/services", "card_cache_growth_test.cpp", "tests/storage"),
    ("tests/services", "card_cache_test.cpp", "tests/storage"),
    ("tests/services", "card_log_changes_test.cpp", "tests/storage"),
    ("tests/services", "card_log_counts_test.cpp", "tests/storage"),
    ("tests/services", "card_search_test.cpp", "tests/storage"),
    ("tests/services", "card_store_test.cpp", "tests/storage"),
    ("tests/services", "database_*_test.cpp", "tests/storage"),
    ("tests/services", "deferred_cards_test.cpp", "tests/storage"),
    ("tests/services", "fts_*_test.cpp", "tests/storage"),
    ("tests/services", "group_store_test.cpp", "tests/storage"),
    ("tests/services", "ranked_copy_test.cpp", "tests/storage"),
    ("tests/services", "rating_crash_test.cpp", "tests/storage"),
    ("tests/services", "review_queue_test.cpp", "tests/storage"),
    ("tests/services", "stored_profile_test.cpp", "tests/storage"),
    ("tests/services", "wal_checkpointer_test.cpp", "tests/storage"),
    ("tests/services", "app_path_provider_test.cpp", "tests/storage"),
    ("tests/services", "global_config_service_test.cpp", "tests/storage"),
    ("tests/utils", "sqlite_*_test.cpp", "tests/storage"),
    ("tests/utils", "wal_write_gather_test.cpp", "tests/storage"),
    ("tests/utils", "file_write_gate_test.cpp", "tests/storage"),
    # exchange
    ("tests/services", "cards_csv_test.cpp", "tests/exchange"),
    ("tests/services", "review_log_csv_test.cpp", "tests/exchange"),
    ("tests/services", "zone_scope.h", "tests/exchange"),
    ("tests/services", "text_import_test.cpp", "tests/exchange"),
    ("tests/services", "text_service_test.cpp", "tests/exchange"),
    ("tests/services", "import_*_test.cpp", "tests/exchange"),
    ("tests/services", "package_crash_test.cpp", "tests/exchange"),
    ("tests/services", "package_keep_awake_test.cpp", "tests/exchange"),
    ("tests/services", "package_outcome_test.cpp", "tests/exchange"),
    ("tests/services", "package_service_test.cpp", "tests/exchange"),
    ("tests/services", "ranking_flags_test.cpp", "tests/exchange"),
    ("tests/services", "snapshot_test.cpp", "tests/exchange"),
    ("tests/services", "utf8_check_test.cpp", "tests/exchange"),
    # sync, with its media and backup steps
    ("tests/services", "sync_*", "tests/sync"),
    ("tests/services", "remote_provider_test.cpp", "tests/sync"),
    ("tests/services", "ranking_sync_test.cpp", "tests/sync"),
    ("tests/services", "backup_*", "tests/sync"),
    ("tests/services", "auto_backup_timer_test.cpp", "tests/sync"),
    ("tests/services", "media_sync_*", "tests/sync"),
    ("tests/services", "media_cloud_test.cpp", "tests/sync"),
    ("tests/services", "media_cloud_kill_test.cpp", "tests/sync"),
    ("tests/services", "media_pull_names_test.cpp", "tests/sync"),
    ("tests/services", "media_cleanup_test.cpp", "tests/sync"),
    ("tests/services", "self_heal_test.cpp", "tests/sync"),
    # localapi
    ("tests/services", "local_api_*", "tests/localapi"),
    # dialogs
    ("tests/widgets", "about_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "auth_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "card_conflict_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "card_edit_dialogs_test.cpp", "tests/dialogs"),
    ("tests/widgets", "card_search_dialog_*", "tests/dialogs"),
    ("tests/widgets", "cloud_services_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "configuration_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "data_hub_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "fsrs_settings_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "guest_backup_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "inbox_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "notification_widget_fixture.h", "tests/dialogs"),
    ("tests/widgets", "piper_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "profile_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "reminder_settings_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "restore_confirmation_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "sync_log_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "tts_voice_dialog_test.cpp", "tests/dialogs"),
    ("tests/widgets", "account_management_forms_test.cpp", "tests/dialogs"),
    ("tests/widgets", "backup_list_test.cpp", "tests/dialogs"),
    ("tests/widgets", "profile_header_test.cpp", "tests/dialogs"),
]

# Files known to stay where they are; anything else in these folders that no rule moves is
# listed at the end, so a file added since this script was written gets a decision.
SOURCE_FOLDERS = ["src/services", "src/utils", "src/widgets", "tests/services", "tests/utils",
                  "tests/widgets"]

NEW_SRC_CORE = ["storage", "exchange", "sync", "localapi"]
NEW_SRC_UI = ["dialogs"]
NEW_TEST_CORE = ["storage", "exchange", "sync", "localapi"]
NEW_TEST_UI = ["dialogs"]

# ---------------------------------------------------------------------------------------------

def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout

def tracked():
    return [p for p in run("git", "ls-files", "-z").split("\0") if p and os.path.isfile(p)]

def fail(msg):
    print("move.sh: " + msg, file=sys.stderr)
    sys.exit(1)

files = tracked()
fileset = set(files)

def rule_target(path, rules):
    folder, base = os.path.dirname(path), os.path.basename(path)
    for rfolder, glob, dest in rules:
        if rfolder == folder and fnmatch.fnmatchcase(base, glob):
            return dest + "/" + base
    return None

moves = {}
for f in files:
    dest = rule_target(f, SRC_RULES) or rule_target(f, TEST_RULES)
    if dest and dest != f:
        if dest in fileset:
            fail(f"both {f} and {dest} exist")
        moves[f] = dest

# Report rules that matched nothing (a file removed, or already moved by an earlier run).
for rules in (SRC_RULES, TEST_RULES):
    for rfolder, glob, dest in rules:
        if any(os.path.dirname(s) == rfolder and fnmatch.fnmatchcase(os.path.basename(s), glob)
               for s in moves):
            continue
        already = [p for p in files if os.path.dirname(p) == dest
                   and fnmatch.fnmatchcase(os.path.basename(p), glob)]
        if already:
            print(f"skip {rfolder}/{glob}: already in {dest}")
        else:
            print(f"skip {rfolder}/{glob}: no such file")

def newpath(p):
    return moves.get(p, p)

# ---------------------------------------------------------------------------------------------
# Includes. A quoted include resolves as the compiler finds it: beside the including file
# first, then in the include roots of its target (src for everything; tests for tests and
# bench).
INCLUDE_RE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(")', re.M)
CODE_EXT = (".cpp", ".h", ".inc", ".hpp", ".cc")

def roots(path):
    if path.startswith("src/"):
        return ["src"]
    if path.startswith("tests/fuzz/"):
        return ["src"]
    if path.startswith("tests/") or path.startswith("bench/"):
        return ["tests", "src"]
    return ["src"]

def resolve(includer, spelled):
    cands = [os.path.normpath(os.path.join(os.path.dirname(includer), spelled))]
    cands += [os.path.normpath(os.path.join(r, spelled)) for r in roots(includer)]
    for c in cands:
        if c in fileset:
            return c
    return None

def spell(includer_new, target_new, old_spelling):
    inc_dir = os.path.dirname(includer_new)
    if os.path.dirname(target_new) == inc_dir and "/" not in old_spelling:
        return os.path.basename(target_new)
    if old_spelling.startswith("../") or old_spelling.startswith("./"):
        return os.path.relpath(target_new, inc_dir)
    for r in roots(includer_new):
        if target_new.startswith(r + "/"):
            return target_new[len(r) + 1:]
    return os.path.relpath(target_new, inc_dir)

QUOTED_LINE = re.compile(r'^#include "([^"]+)"')

def sort_runs(old_text, new_text):
    # A run of quoted includes that was in order before stays in order, as clang-format keeps it.
    old_lines, new_lines = old_text.split("\n"), new_text.split("\n")
    if len(old_lines) != len(new_lines):
        return new_text
    i = 0
    while i < len(new_lines):
        if not QUOTED_LINE.match(new_lines[i]):
            i += 1
            continue
        j = i
        while j < len(new_lines) and QUOTED_LINE.match(new_lines[j]):
            j += 1
        before = old_lines[i:j]
        if all(QUOTED_LINE.match(l) for l in before) and before == sorted(before):
            new_lines[i:j] = sorted(new_lines[i:j])
        i = j
    return "\n".join(new_lines)

moved_stems = {}
for old in moves:
    moved_stems.setdefault(os.path.basename(old), old)

code_files = [f for f in files if f.endswith(CODE_EXT)
              and (f.startswith("src/") or f.startswith("tests/") or f.startswith("bench/"))]
edits = {}  # new path -> new text
problems = []
for f in code_files:
    with open(f, encoding="utf-8") as fh:
        text = fh.read()
    fnew = newpath(f)

    def repl(m):
        spelled = m.group(2)
        target = resolve(f, spelled)
        if target is None:
            base = os.path.basename(spelled)
            if base in moved_stems or any(spelled == o.split("/", 1)[1] for o in moves):
                problems.append(f"{f}: cannot resolve #include \"{spelled}\"")
            return m.group(0)
        if target not in moves and f not in moves:
            return m.group(0)
        new_spelling = spell(fnew, newpath(target), spelled)
        return m.group(1) + new_spelling + m.group(3)

    new_text = INCLUDE_RE.sub(repl, text)
    if new_text != text:
        edits[f] = sort_runs(text, new_text)
if problems:
    fail("includes it cannot place:\n  " + "\n  ".join(problems))

# ---------------------------------------------------------------------------------------------
# Paths named in text: CMake lists, scripts, comments. A moved file is named by its path from
# the root, from src/ or tests/, or after a CMake source-dir variable.
def path_patterns():
    pats = []
    for old, new in moves.items():
        top, rest = old.split("/", 1)
        ntop, nrest = new.split("/", 1)
        pats.append((re.compile(r'(?<![\w./-])' + re.escape(old) + r'(?![\w.])'), new))
        if top == "src":
            pats.append((re.compile(r'(?:(?<=[\s"\'(`])|(?<=^)|(?<=_DIR}/))' + re.escape(rest)
                                    + r'(?![\w.])', re.M), nrest))
    return pats

TEXT_FILES = [f for f in files
              if os.path.basename(f) == "CMakeLists.txt" or f.endswith((".cmake", ".sh", ".py", ".md"))
              or f.endswith(CODE_EXT)]
TEXT_FILES = [f for f in TEXT_FILES if not f.startswith("src/l10n/data/")]
pats = path_patterns()
for f in TEXT_FILES:
    if f in edits:
        text = edits[f]
    else:
        with open(f, encoding="utf-8", errors="surrogateescape") as fh:
            text = fh.read()
    new_text = text
    for rx, repl in pats:
        new_text = rx.sub(repl, new_text)
    if new_text != text:
        edits[f] = new_text

# ---------------------------------------------------------------------------------------------
# CMake: the new folders join the libraries and the per-folder test programs.
def cmake_edit(path, steps):
    with open(path, encoding="utf-8") as fh:
        original = fh.read()
    text = edits.get(path, original)
    for name, old, new, done in steps:
        if done is None:  # a removal: nothing to do once it is gone
            text = text.replace(old, new, 1)
            continue
        if done in text:
            continue
        if old not in text:
            fail(f"{path}: cannot find the place for '{name}'; edit it by hand")
        text = text.replace(old, new, 1)
    if text != original:
        edits[path] = text

def add_globs(path, anchor_folder, folders):
    # Each new folder gets its own GLOB line after the anchor folder's, once.
    with open(path, encoding="utf-8") as fh:
        original = fh.read()
    text = edits.get(path, original)
    line_re = re.compile(r'^(  \$\{CMAKE_CURRENT_SOURCE_DIR\}/' + anchor_folder
                         + r'/\*\.cpp \$\{CMAKE_CURRENT_SOURCE_DIR\}/' + anchor_folder + r'/\*\.h)(\)?)$', re.M)
    for d in reversed(folders):
        if f"${{CMAKE_CURRENT_SOURCE_DIR}}/{d}/*.cpp" in text:
            continue
        m = line_re.search(text)
        if not m:
            fail(f"{path}: cannot find the {anchor_folder} sources; add {d} by hand")
        text = (text[:m.start()] + m.group(1) + f"\n  ${{CMAKE_CURRENT_SOURCE_DIR}}/{d}/*.cpp "
                f"${{CMAKE_CURRENT_SOURCE_DIR}}/{d}/*.h" + m.group(2) + text[m.end():])
    if text != original:
        edits[path] = text

add_globs("src/CMakeLists.txt", "utils", NEW_SRC_CORE)
add_globs("src/CMakeLists.txt", "widgets", NEW_SRC_UI)
cmake_edit("src/CMakeLists.txt", [
    ("layer comment", "# Layer 2: screens and widgets.", "# Layer 2: screens, dialogs and widgets.",
     "# Layer 2: screens, dialogs and widgets."),
])

def add_to_list(path, pattern, folders, after, joiner):
    # Adds the folders missing from a list the pattern's group 1 holds, each after `after`.
    with open(path, encoding="utf-8") as fh:
        original = fh.read()
    text = edits.get(path, original)
    m = re.search(pattern, text)
    if not m:
        fail(f"{path}: cannot find {pattern}; add {folders} by hand")
    items = m.group(1).split(joiner)
    for d in folders:
        if d not in items:
            items.insert(items.index(after) + 1 if after in items else len(items), d)
            after = d
    text = text[:m.start(1)] + joiner.join(items) + text[m.end(1):]
    if text != original:
        edits[path] = text

core_test_dirs = " ".join(["services"] + NEW_TEST_CORE)
add_to_list("tests/CMakeLists.txt", r'if\(dir MATCHES "\^\(([a-z|]+)\)"\)', NEW_TEST_UI, "widgets", "|")
add_to_list("tests/CMakeLists.txt", r'# widget directories \(([a-z, ]+)\) under QApplication', NEW_TEST_UI,
            "widgets", ", ")
add_to_list("tests/CMakeLists.txt", r'\nforeach\(dir (models [a-z0-9 ]+)\)\n', NEW_TEST_CORE, "services", " ")
add_to_list("tests/CMakeLists.txt", r'\nforeach\(dir (models [a-z0-9 ]+)\)\n', NEW_TEST_UI, "widgets", " ")
cmake_edit("tests/CMakeLists.txt", [
    ("core test folders", 'if(dir STREQUAL "services")',
     'if(dir IN_LIST QUIBBET_CORE_SERVICE_TEST_DIRS)', 'if(dir IN_LIST QUIBBET_CORE_SERVICE_TEST_DIRS)'),
    ("core test folder list",
     "# One executable per test directory;",
     "# The folders whose tests run the fake cloud, the MCP client, other devices and packages.\n"
     f"set(QUIBBET_CORE_SERVICE_TEST_DIRS {core_test_dirs})\n\n# One executable per test directory;",
     "set(QUIBBET_CORE_SERVICE_TEST_DIRS"),
    ("sync device",
     "add_dependencies(quibbet_services_tests sync_device)\n"
     "target_compile_definitions(quibbet_services_tests PRIVATE QUIBBET_SYNC_DEVICE_PATH=\"$<TARGET_FILE:sync_device>\")\n",
     "foreach(dir ${QUIBBET_CORE_SERVICE_TEST_DIRS})\n"
     "  if(TARGET quibbet_${dir}_tests)\n"
     "    add_dependencies(quibbet_${dir}_tests sync_device)\n"
     "    target_compile_definitions(quibbet_${dir}_tests PRIVATE QUIBBET_SYNC_DEVICE_PATH=\"$<TARGET_FILE:sync_device>\")\n"
     "    # Package tests read the archives they check with libzip itself.\n"
     "    target_link_libraries(quibbet_${dir}_tests PRIVATE PkgConfig::LIBZIP)\n"
     "  endif()\n"
     "endforeach()\n",
     "foreach(dir ${QUIBBET_CORE_SERVICE_TEST_DIRS})\n"),
    ("libzip",
     "# Package tests read the archives they check with libzip itself.\n"
     "target_link_libraries(quibbet_services_tests PRIVATE PkgConfig::LIBZIP)\n",
     "",
     None),
])

# ---------------------------------------------------------------------------------------------
if DRY:
    for old, new in sorted(moves.items()):
        print(f"move {old} -> {new}")
    for f in sorted(edits):
        print(f"edit {f}")
else:
    for old, new in sorted(moves.items()):
        os.makedirs(os.path.dirname(new), exist_ok=True)
        run("git", "mv", old, new)
        print(f"moved {old} -> {new}")
    for f, text in sorted(edits.items()):
        target = newpath(f)
        with open(target, "w", encoding="utf-8", errors="surrogateescape") as fh:
            fh.write(text)
    run("git", "add", "-A", "--", *sorted({newpath(f) for f in edits}))
    print(f"{len(moves)} files moved, {len(edits)} files edited")

# What no rule placed, so that a file added since gets a decision.
left = {}
for f in files:
    if f in moves:
        continue
    d = os.path.dirname(f)
    if d in SOURCE_FOLDERS and f.endswith(CODE_EXT):
        left.setdefault(d, []).append(os.path.basename(f))
for d in sorted(left):
    print(f"stays in {d}: {len(left[d])} files")
PY
