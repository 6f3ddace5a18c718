/*
 * Tests the allocator under SQLite that hands out page-sized blocks from reserved chunks while a
 * reserve is in force and leaves other sizes to the heap. The tests reserve blocks, allocate
 * through sqlite3_malloc and tell where a block came from by the change in readyBlocks(). The
 * allocator's state belongs to the whole process, so a test has to free its blocks and end its
 * reserves, or the next one starts from wrong counts.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QTemporaryDir>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "storage/sqlite_database.h"
#include "storage/sqlite_page_memory.h"

namespace {

namespace memory = sqlite_page_memory;

// A page block of SQLite's page cache for 4 KiB pages is a little more than the page.
constexpr int kPageBlock = 4200;

class SqlitePageMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!memory::installed()) GTEST_SKIP() << "SQLite's own allocator is in place";
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp has skipped the test, so the check is needed here
        // again.
        if (!memory::installed()) return;
        // Ends a reserve that is still open when a failed assertion left the test early.
        memory::releaseEmpty();
        memory::waitForTouching();
    }
    // The last reserve ended: every chunk goes back and page-sized blocks come from the heap.
    static void endServingAndExpectTheHeap() {
        memory::releaseEmpty();
        EXPECT_EQ(memory::heldChunks(), 0u);
        void* after = sqlite3_malloc(kPageBlock);
        EXPECT_EQ(memory::heldChunks(), 0u);
        sqlite3_free(after);
    }
    // More blocks than asked for may become ready, which is why tests take their own starting
    // count from readyBlocks() afterwards. A failed assertion here returns only from this helper,
    // not from the test that called it.
    static void serve(std::size_t blocks) {
        memory::reserve(blocks);
        memory::waitForTouching();
        ASSERT_GE(memory::readyBlocks(), blocks);
    }
};

TEST_F(SqlitePageMemoryTest, PageSizedBlocksComeFromTheChunksOnlyWhileServing) {
    // Taken before the reserve, so it lies on the heap; freeing it later must not add to the ready
    // blocks.
    void* before = sqlite3_malloc(kPageBlock);
    serve(100);
    const std::size_t ready = memory::readyBlocks();
    void* small = sqlite3_malloc(104);
    void* large = sqlite3_malloc(9000);
    EXPECT_EQ(memory::readyBlocks(), ready);
    void* page = sqlite3_malloc(kPageBlock);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(memory::readyBlocks(), ready - 1);
    // The size reported is the one asked for, not that of the slot holding the block.
    EXPECT_EQ(sqlite3_msize(page), sqlite3_uint64(kPageBlock));
    EXPECT_EQ(sqlite3_msize(small), 104u);
    EXPECT_EQ(sqlite3_msize(large), 9000u);
    std::memset(page, 0x5a, kPageBlock);
    sqlite3_free(page);
    sqlite3_free(before);  // a heap block freed while serving
    EXPECT_EQ(memory::readyBlocks(), ready);
    sqlite3_free(small);
    sqlite3_free(large);
    endServingAndExpectTheHeap();
}

TEST_F(SqlitePageMemoryTest, ReallocKeepsTheBytesAcrossKinds) {
    struct Case {
        const char* name;
        int from;
        int to;
        int pageBlocksAfter;  // page blocks in use after the realloc
    };
    // A page block keeps its slot as long as the new size fits, even at 64 bytes, and gives it
    // back when it outgrows it, as at 20000. A heap block never moves into a slot, although its
    // new size would have earned it one in a fresh allocation.
    const Case cases[] = {
        {"page block grown past a slot", kPageBlock, 20000, 0},
        {"page block shrunk stays", kPageBlock, 64, 1},
        {"page block grown within its slot", 4104, 4504, 1},
        {"heap block grown to a page's size stays on the heap", 64, kPageBlock, 0},
        {"heap block grown", 64, 20000, 0},
    };
    serve(10);
    const std::size_t ready = memory::readyBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* block = static_cast<unsigned char*>(sqlite3_malloc(c.from));
        ASSERT_NE(block, nullptr);
        // The pattern repeats only after 256 bytes, so a copy that is shifted by a few bytes shows
        // up as well.
        for (int i = 0; i < c.from; ++i) block[i] = static_cast<unsigned char>(i * 7);
        block = static_cast<unsigned char*>(sqlite3_realloc(block, c.to));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(ready - memory::readyBlocks(), std::size_t(c.pageBlocksAfter));
        EXPECT_EQ(sqlite3_msize(block), sqlite3_uint64(c.to));
        bool same = true;
        // Realloc keeps only the bytes common to both sizes; those added by growing are undefined
        // and must not be compared.
        for (int i = 0; i < std::min(c.from, c.to); ++i)
            same = same && block[i] == static_cast<unsigned char>(i * 7);
        EXPECT_TRUE(same);
        sqlite3_free(block);
        EXPECT_EQ(memory::readyBlocks(), ready);
    }
}

TEST_F(SqlitePageMemoryTest, ChunksGoBackOnlyOnceEmpty) {
    // Enough blocks to need at least three chunks, so that some are empty while one is in use.
    serve(3 * 400);
    ASSERT_GE(memory::heldChunks(), 3u);
    void* kept = sqlite3_malloc(kPageBlock);
    memory::releaseEmpty();
    // The chunk of the block still held stays, and serves no more.
    EXPECT_EQ(memory::heldChunks(), 1u);
    EXPECT_EQ(memory::readyBlocks(), 0u);
    // With no reserve in force this block comes from the heap, though the chunk still held has
    // free slots.
    void* other = sqlite3_malloc(kPageBlock);
    EXPECT_EQ(memory::heldChunks(), 1u);
    sqlite3_free(other);
    // Freeing its last block gives the chunk back at once, without another call of releaseEmpty().
    sqlite3_free(kept);
    EXPECT_EQ(memory::heldChunks(), 0u);
}

TEST_F(SqlitePageMemoryTest, ServingEndsWithTheLastOfOverlappingReserves) {
    // The next pull's start comes before the end of the one before it.
    serve(100);
    serve(100);
    // Ends only one of the two reserves, so page blocks must still come from the chunks until the
    // second release.
    memory::releaseEmpty();
    const std::size_t ready = memory::readyBlocks();
    ASSERT_GT(ready, 0u);
    void* page = sqlite3_malloc(kPageBlock);
    EXPECT_EQ(memory::readyBlocks(), ready - 1);
    sqlite3_free(page);
    endServingAndExpectTheHeap();
}

TEST_F(SqlitePageMemoryTest, ManyThreadsAtOnce) {
    serve(2000);
    const std::size_t ready = memory::readyBlocks();
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no lock and are read after the
    // join.
    std::vector<int> faults(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &faults] {
            std::mt19937 pick(t);
            struct Held {
                unsigned char* block;
                int size;
                unsigned char fill;
            };
            std::vector<Held> held;
            for (int round = 0; round < 3000; ++round) {
                // A thread holds at most 51 blocks, so all eight together hold no more than 408
                // and the 2000 reserved never run out.
                if (held.size() > 50 || (!held.empty() && pick() % 3 == 0)) {
                    const std::size_t at = pick() % held.size();
                    Held& h = held[at];
                    // Samples every 97th byte; a different value means that another block was laid
                    // over this one or that a realloc lost its bytes.
                    for (int i = 0; i < h.size; i += 97) faults[t] += h.block[i] != h.fill;
                    if (pick() % 4 == 0) {
                        const int grown = h.size + int(pick() % 5000);
                        h.block = static_cast<unsigned char*>(sqlite3_realloc(h.block, grown));
                        // Fills the added tail too, so that the whole block holds one value again
                        // for later checks.
                        std::memset(h.block + h.size, h.fill, std::size_t(grown - h.size));
                        h.size = grown;
                        continue;
                    }
                    sqlite3_free(h.block);
                    held.erase(held.begin() + std::ptrdiff_t(at));
                    continue;
                }
                // Half of the sizes are 4101 to 4200, close to a page block; the others run from 1
                // to 9000 and mix in the heap.
                const int size = pick() % 2 ? kPageBlock - int(pick() % 100) : 1 + int(pick() % 9000);
                auto* block = static_cast<unsigned char*>(sqlite3_malloc(size));
                const auto fill = static_cast<unsigned char>(pick());
                std::memset(block, fill, std::size_t(size));
                held.push_back({block, size, fill});
            }
            for (const Held& h : held) sqlite3_free(h.block);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_EQ(memory::readyBlocks(), ready);
    memory::releaseEmpty();
    EXPECT_EQ(memory::heldChunks(), 0u);
}

TEST_F(SqlitePageMemoryTest, ADatabaseWrittenAndReadWhileServing) {
    QTemporaryDir dir;
    serve(4000);
    const std::size_t ready = memory::readyBlocks();
    {
        SqliteDatabase db(dir.filePath(QStringLiteral("pages.db")));
        // A negative cache size is in KiB: 16000 KiB are 4000 pages of 4 KiB, as many as the
        // blocks asked for above.
        db.exec(
            QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA cache_size=-16000; "
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB, tag TEXT)"));
        db.transaction([&db] {
            SqliteStatement insert(db,
                                   QStringLiteral("INSERT INTO t (body, tag) VALUES (randomblob(300), ?)"));
            for (int i = 0; i < 20000; ++i) {
                // A statement that has been stepped must be reset before SQLite accepts new
                // bindings.
                insert.reset();
                insert.bindText(1, QString::number(i));
                insert.step();
            }
        });
        db.exec(QStringLiteral("CREATE INDEX t_tag ON t(tag)"));
        // The page cache is still filled at this point, so fewer ready blocks show that SQLite
        // really drew on the chunks.
        EXPECT_LT(memory::readyBlocks(), ready);
        // Of the tags 0 to 19999, those starting with 1 number 1 + 10 + 100 + 1000 + 10000.
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM t WHERE tag LIKE '1%'")).toLongLong(),
                  11111);
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT sum(length(body)) FROM t")).toLongLong(), 20000 * 300);
        EXPECT_EQ(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    // Compared only after the inner scope has closed the database, since an open one keeps pages
    // in its cache.
    EXPECT_EQ(memory::readyBlocks(), ready);
    memory::releaseEmpty();
    EXPECT_EQ(memory::heldChunks(), 0u);
}

}  // namespace
