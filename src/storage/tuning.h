#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>

// Every low-level tuning of storage, sync and import in one list: what each does, why, the
// figure that keeps it and the benchmark that shows it. Any of them can be switched off for
// one run by naming it in the environment variable QUIBBET_TUNING_OFF (names separated by
// commas, `all` for every one), read once per process. That is for benchmarks only, to measure
// a knob on against off in the same run: the program never sets it, and with it unset every
// knob is on. Switched off, each falls back to SQLite's or the plain path, which is correct,
// only slower or larger.
//
// Each knob's comment below keeps the figure of the commit that made it, "without -> with" the
// knob unless said otherwise, with the machine's load average; the table is the latest.
//
// Every knob measured on against off in one interleaved run per benchmark (on, off, on, off, ...;
// one process a round, 3 to 5 rounds; medians; gain = (off - on) / off), on the 8-core
// machine with builds beside it: each benchmark pinned to two cores except where said, with
// the load average of its rounds. Runs of one setting spread by 5-20 %, so only the same run
// compares, and a gain under 5 % is within the noise.
//
//   knob                       benchmark (the wait)                                on        off       gain  load
//   page_memory                BM_RescheduleAllAndCopyBack (first run)             1448 ms   1900 ms   24 %  25-39 (1)
//                              BM_PullWholeAccount/100000/1000000 (run)            109.0 s   115.1 s    5 %  25-39 (1)
//   wal_write_gather           BM_PullWholeAccount/100000/1000000 (run)            109.0 s   130.5 s   16 %  25-39 (1)
//                              BM_RescheduleAllAndCopyBack (first run)             1448 ms   1656 ms   13 %  25-39 (1)
//   log_pull_copy_back         BM_PullWholeAccount/100000/1000000 (run) (2)        45.1 s    55.9 s    19 %  2-10
//                              the same, its log pages                             31.7 s    42.2 s    25 %
//   log_pull_stores            BM_PullWholeAccount/100000/1000000 (run) (2)        45.1 s    48.8 s     8 %  2-10
//                              BM_PullWholeAccount/10000/100000 (run)              3.34 s    3.92 s    15 %  6-9
//   log_pull_index_suspension  BM_PullWholeAccount/100000/1000000 (run) (2)        45.1 s    56.6 s    20 %  2-10
//   index_build_runs           BM_PullWholeAccount/100000/1000000 (its logs)       17.4 s    18.7 s     7 %  2.4-3.7
//                              the same, the whole run                             24.9 s    25.5 s     2 %  2.4-3.7
//   pull_page_cache            BM_PulledLogPageIntoLargeProfile (a page) (8)       11.7 ms   13.8 ms   16 %  7-10
//                              BM_PullWholeAccount/100000/1000000 (run) (2)        45.1 s    47.3 s     5 %  2-10
//                              the same, its cards (9)                             5.08 s    6.77 s    25 %  1.5-2.1
//                              the same, the whole run (9)                         27.7 s    30.6 s     9 %  1.5-2.1
//   derived_schedules_at_once  BM_PullWholeAccount/100000/1000000 (after the pull) 2.09 s    3.88 s    46 %  1.8-4.8
//                              the same, the whole run                             24.2 s    24.9 s     3 %  1.8-4.8
//   pull_index_later           BM_PullWholeAccount/100000/1000000 (its cards) (2)  a 37 % shorter card phase    2-11
//                              the same, the whole run                             45.1 s    46.2 s     3 %  2-11
//   bulk_index_later           BM_ImportCardsCsv (found by search)                 2856 ms   3759 ms   24 %  2-4
//   pending_row_ranges         BM_ImportCardsCsv (found by search)                 2856 ms   3853 ms   26 %  1-4
//   catch_up_automerge_off     BM_BulkInsert/1 (found by search)                   1631 ms   1896 ms   14 %  3-5
//   larger_page_cache          BM_ImportCardsCsv (found by search) (5)             2842 ms   2997 ms    5 %  4-6
//                              the same, again with PragmaWhileAlive alone (5)     3514 ms   3994 ms   12 %  1.0-1.4
//   bulk_no_autocheckpoint     BM_ImportCardsCsv (found by search)                 2856 ms   2988 ms    4 %  2-4
//                              the same, second run                                3640 ms   3861 ms    6 %  4-10
//   commits_without_fsync      BM_ImportCardsCsv (found by search)                 2856 ms   2957 ms    3 %  2-4
//                              the same, second run                                3640 ms   3843 ms    5 %  3-9
//                              BM_PullWholeAccount/100000/1000000 (run) (3)        35.8 s    51.0 s    30 %  3-5
//   fts_doclist                BM_SearchDialogQuery/2 ("qu")                       2.95 ms   6.17 ms   52 %  3-7
//   start_up_log_only          BM_ProgramFirstLaunchOnOlderProfile (window)        244 ms    656 ms    63 %  5-9
//   huge_pages                 BM_OpenLargeProfile (card list loaded)              192 ms    228 ms    16 %  4-6
//                              the same, second run                                190 ms    204 ms     7 %  3
//                              both runs, 8 rounds                                                     12 %
//                              BM_PreviewCollectionPackage (preview)               1037 ms   1015 ms   -2 %  7-8
//                              BM_ImportCardsCsv, the file read (6) (7)            88-117 ms 107-143 ms      2
//   heap_policy                BM_ImportMillionRowsMemory (peak resident)          355 MB    383 MB     7 %  7-9
//                              the same (its time)                                 36.0 s    23.7 s   -52 %  (4)
//
// (1) Three rounds each, all 8 cores, while other builds and the tests ran.
// (2) Five rounds of on against each knob off in turn, the load rising from 2 to 11 as other
//     benchmarks started on the other cores.
// (3) Six cores, interleaved in one run of its own.
// (4) A memory knob: the import's target is 400 MB; its time is a known cost.
// (5) Four rounds, four cores (taskset 4-7), on and off interleaved.
// (6) Timed inside the benchmark's runs, two runs of two imports each: not a wait of its own.
// (7) With the file also read into one buffer instead of a fresh one per piece, 48-55 ms.
// (8) With a cache of 16 MiB; 64 MiB since (the knob's comment).
// (9) Held from the second page of cards on against from the second page of logs on (as
//     before), two builds in turns, 3 pairs.
//
// A knob stays while its table row shows a gain on a wait a user has. These were removed, or
// never kept, as their rows showed none:
// - mapped_reads, a memory map of up to 256 MB for the log index builds: the first sync of
//   1,000,000 logs took 45.1 s with it against 42.4 s without (5 rounds).
// - catch_up_stops_merge, a catch-up ending the segment merge of the one before:
//   BM_ImportCardsCsv found +0.6 % over 8 rounds.
// - log_pull_read_ahead, each page of logs asking for the next as soon as it arrived, up to 4
//   ahead of the loop: the first sync of 1,000,000 logs took 31.1 s with it against 32.1 s
//   without (medians of 7 pairs, load 1.6-2.5), its log pages 19.9 against 20.0 s.
// larger_page_cache was removed with them, as BM_BulkInsert/1 found 1631 ms on and off (5
// rounds), and came back for the import into a profile of 100,000 cards and more (its row).

namespace tuning {

enum class Knob {
    // page_memory: SQLite's memory allocator, installed before main, serves the page-sized
    // blocks from 2 MB chunks touched beforehand on another thread while a log pull or a large
    // reschedule holds its larger page cache (sqlite_page_memory); every other block comes
    // from the heap. Growing a cache by thousands of pages otherwise takes a page fault per
    // 4 KiB on the thread that waits. Runs under the address sanitizer too. Table above:
    // reschedule-all's first run 1900 -> 1448 ms; an earlier figure, 27.4 -> 25.2 ms per
    // pulled page in a background sync.
    pageMemory,
    // wal_write_gather: a file layer registered as SQLite's default gathers the frames a commit
    // appends to the write-ahead log and writes them in one call once the commit frame is
    // complete, instead of two calls per page (wal_write_gather). It rests on how SQLite writes
    // its log (a frame's header then its page, the commit frame last and marked by its size
    // field), so it is left out for SQLite releases it does not know. Table above: the first
    // sync's pull 130.5 -> 109.0 s, reschedule-all's first run 1656 -> 1448 ms.
    walWriteGather,
    // log_pull_copy_back: the log pull copies the write-ahead log back into the database every
    // 70 stored log pages (off: every 10, as the card pages do). Each copy makes the worker
    // wait a tenth of a second and more whatever it copies, and the log id index's pages
    // written again between copies are copied once; the log peaks at about 200 MB.
    // BM_PullWholeAccount/100000/1000000 (sync_pull_bench), load 1.4-3.6: 40 -> 70 pages took
    // the log pages from 19.2-20.4 s to 17.9-18.6 s and the whole run from 26.9-28.2 s to
    // 25.4-26.2 s; 100 pages gained nothing more and peaked at 270-290 MB.
    logPullCopyBack,
    // log_pull_stores: up to 32 store jobs of the log pull are under way at once, each storing
    // every page read by then in one transaction with its cursor, so the chain of page requests
    // never waits for the worker (off: one at a time). BM_PullWholeAccount/100000/1000000,
    // 5 pairs at load 1.9-4.3 (with the copy-back every 40 pages against every 20): 46.3-57.2 s
    // -> 42.2-48.6 s, log pages 32.0-40.2 s -> 27.2-29.6 s.
    logPullStores,
    // log_pull_index_suspension: a large log pull into a profile that held few logs drops the
    // log index by card (random keys) and builds it again at its end. Kept up, it made each
    // page write about twice the database pages its rows need. BM_PullWholeAccount/100000/
    // 1000000, load 4-9: 100 s -> 70 s with every secondary index dropped; the card index alone
    // 79.8 s against 89.0 s for all of them (load 8-9).
    logPullIndexSuspension,
    // index_build_runs: a log index is built with SQLite's 2 MB page cache and up to four helper
    // threads (PRAGMA threads), whatever cache the connection holds. SQLite sorts the keys in
    // runs as large as the cache: the pull's 64 MiB made one run of its million keys, sorted
    // slower than small runs merged. The rebuild at the end of BM_PullWholeAccount/100000/
    // 1000000, timed inside the run, 2 runs each at load 1.9-4.0: 1225-1619 ms as it was,
    // 1330-1349 ms with the helpers alone, 691-726 ms with the small cache alone, 474-541 ms
    // with both. Table above (2 pairs).
    indexBuildRuns,
    // pull_page_cache: from the second page of cards or logs on, the pull's connection keeps a
    // 64 MiB page cache (DatabaseService::PullPageCache). With SQLite's 2 MB the random keys
    // of a page spill the index pages it dirties before its commit and the next page reads
    // them again. BM_PulledLogPageIntoLargeProfile (sync_pull_bench); table above. 16 -> 64 MiB
    // (the log id index of a million logs is about 50 MB), 5 pairs at load 1.8-2.2: the
    // worker's time storing the log pages 20.5 -> 17.4 s (medians; every pair 14-22 % less),
    // the whole first sync 38.0 -> 35.7 s; 128 MiB gained nothing more. Held for the card pages
    // too (the cards' id index and the card indexes over random values), 3 pairs at load
    // 1.5-2.1: the card pages 6.7-6.9 s -> 4.4-5.1 s, the whole run 30.0-33.7 s -> 27.4-28.2 s.
    pullPageCache,
    // derived_schedules_at_once: a pull's schedules derived from its logs for most of the
    // table (a new device's first sync) are written with a page cache that holds the table,
    // and the indexes over the columns they change are built again afterwards instead of being
    // updated at a random place for every card, as a whole reschedule does. With SQLite's 2 MB
    // cache the 100,000 rows of BM_PullWholeAccount/100000/1000000 read their pages back from
    // the log as the write spilled them. Table above: the work after the pull 3.6-3.9 s ->
    // 2.0-2.3 s (3 pairs).
    derivedSchedulesAtOnce,
    // pull_index_later: a full page of pulled cards (more follow) leaves the full-text rows of
    // the cards it adds to the catch-up steps, recorded as a range of rowids, instead of a
    // segment per page merged as it goes. BM_PullWholeAccount/100000/1000000, load 2-3: cards
    // 8.4 s -> 5.0 s, whole run 27.6-27.9 s -> 25.2 s.
    pullIndexLater,
    // bulk_index_later: a card write of 10,000 cards or more (an import) leaves its full-text
    // rows to the catch-up steps of 20,000 cards (FtsBackfill::kDeferredWriteSize), so the
    // import returns before the index is written; searches scan the cached cards meanwhile.
    // BM_ImportCardsCsv (text_import_bench); table above.
    bulkIndexLater,
    // pending_row_ranges: such a write records its cards for the catch-up as one range of
    // rowids (table fts_pending_rows) instead of one id per card, and each step reads its cards
    // by rowid. BM_ImportCardsCsv (100,000 rows into 100,000 cards), 3 pairs, loaded machine:
    // found by search 4132-4320 ms -> 3349-3673 ms; returned 1892-1993 ms -> 1773-1967 ms.
    pendingRowRanges,
    // catch_up_automerge_off: each step of the full-text catch-up runs with FTS5's automerge
    // off (set back before its commit), one segment per step, merged in bounded steps once
    // the catch-up is done. FTS5 otherwise merges once four segments of a size are there, so
    // the fourth and fifth step of a 100,000-card catch-up took twice as long. BM_BulkInsert/1
    // (card_store_bench), same run: each step 223-255 ms against 232-552 ms, cards found by
    // search after 2.65 s against 3.67 s.
    catchUpAutomergeOff,
    // larger_page_cache: bulk card writes of 2,000 to 200,000 cards keep a 64 MiB page cache,
    // the connection's own size afterwards. With SQLite's 2 MB the random ids of a large write
    // spill the id index's pages to the log before its commit and read them back, the more so
    // the more cards the profile holds. A single write of a whole Anki file was slower with
    // it, hence the upper bound. BM_ImportCardsCsv, table above: each write of 20,000 cards
    // into a profile of 200,000 took 376-424 ms without it, 283-349 ms with it (load 7).
    largerPageCache,
    // bulk_no_autocheckpoint: a run of bulk writes that do not wait for the disk, or that leave
    // their full-text rows for later, makes no automatic copy of the log back: the run's flush
    // or the catch-up's first commit copies each page once. Table above: the 100,000-row import
    // found by search 4-6 % sooner, the weakest gain kept.
    bulkNoAutocheckpoint,
    // commits_without_fsync: the commits of an import's batches before its last, of permanent
    // removals and of pulled log pages do not wait for the disk (synchronous=NORMAL); the next
    // synced commit brings them there. Table above: the first sync of 1,000,000 logs 51.0 ->
    // 35.8 s; the 100,000-row import 3-5 %.
    commitsWithoutFsync,
    // fts_doclist: two- and three-letter searches read their matches straight from the prefix
    // index's pages instead of stepping FTS5's iterators (ranks equal to bm25()'s to the bit).
    // BM_SearchDialogQuery/2 ("qu", 100,000 cards, card_search_bench), load 7-9, interleaved:
    // 13.7-14.6 ms -> 7.7-8.4 ms.
    ftsDoclist,
    // start_up_log_only: while an older profile's whole-file check runs at start-up, the
    // upgrade's writes go to the (empty) write-ahead log alone instead of waiting for the
    // verdict. program_launch_bench, older profile, load 9-10: window 428-640 ms -> 148-711 ms.
    startUpLogOnly,
    // huge_pages: the card list read at open, the text of a package preview and the text of an
    // imported cards file ask for 2 MB pages (madvise), one fault per 2 MB instead of per 4 KiB.
    // Table above: the open of 100,000 cards 12 % sooner over 8 rounds; the preview gains
    // nothing; the 15 MB file of BM_ImportCardsCsv is read and decoded a sixth sooner.
    hugePages,
    // heap_policy: after a restore or a large import the heap returns blocks of 4 MB and more as
    // they are freed, keeps at most 8 MB per arena (mallopt) and gives freed memory back
    // (malloc_trim); glibc's sliding thresholds otherwise keep up to 64 MB per thread's heap.
    // A memory knob, set by the first release. csv_import_memory_bench, on against off in turns
    // (load 2.6-7.4): the 1,000,000-row import peaks at 355-358 MB against 407-434 MB, and takes
    // 24.2-32.1 s against 16.0-19.7 s; the million-row preview 0.92-1.20 s against 0.69-0.77 s.
    // It stays for the memory (the import's target is 400 MB); its time is a known cost.
    heapPolicy,
    count
};

inline constexpr std::size_t kKnobs = static_cast<std::size_t>(Knob::count);

// Whether `knob` is on in this process.
bool on(Knob knob);

// The name QUIBBET_TUNING_OFF knows `knob` by.
std::string_view name(Knob knob);

// The knobs a QUIBBET_TUNING_OFF value switches off; names it does not know are left out.
std::bitset<kKnobs> parseOff(std::string_view list);

}  // namespace tuning
