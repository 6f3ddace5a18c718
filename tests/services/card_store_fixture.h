/*
 * Gives database tests a real SQLite profile and lets them call the asynchronous DatabaseService
 * as if it were synchronous. SetUp sets the clock and the callback before it opens the database,
 * and TearDown closes the database before it takes them away, so both are in place while it runs.
 * The raised counts are differences from a baseline, since the notifiers are reached through
 * static calls and need not stand at zero when a test begins.
 */
#pragma once

#include <gtest/gtest.h>

#include "models/flash_card.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/clock.h"

// A guest profile in a temporary HOME, a settable clock, and counters of the change
// notifiers and the data-changed callback.
class CardStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        Clock::setForTesting([this] { return now; });
        DatabaseService::dataChangedCallback = [this] { ++callbacks; };
        DatabaseService::syncInProgress = false;
        open();
    }

    void TearDown() override {
        test_support::await(DatabaseService::close());
        DatabaseService::dataChangedCallback = nullptr;
        DatabaseService::syncInProgress = false;
        // A test may have switched full-text search off; the setting is static and would carry
        // over into the next test.
        DatabaseService::setFtsAvailableForTesting(true);
        Clock::setForTesting({});
    }

    void open() { test_support::await(DatabaseService::init(QStringLiteral("00000000"))); }
    void reopen() {
        test_support::await(DatabaseService::close());
        open();
    }

    template <typename F>
    auto onDb(F job) {
        return test_support::await(DatabaseService::run(std::move(job)));
    }

    qint64 cardsRaised() const { return DatabaseService::cardsNotifier().value() - cards0; }
    qint64 groupsRaised() const { return DatabaseService::groupsNotifier().value() - groups0; }
    // Takes the present values as the new zero: with the notifier at 7 here and at 9 later,
    // cardsRaised() gives 2.
    void resetCounts() {
        cards0 = DatabaseService::cardsNotifier().value();
        groups0 = DatabaseService::groupsNotifier().value();
        callbacks = 0;
    }

    static FlashCard makeCard(const QString& front, const QString& back = QStringLiteral("b"),
                              const QString& groupId = kDefaultGroupId, std::optional<QString> id = std::nullopt) {
        return FlashCard({.id = std::move(id), .front = front, .back = back, .groupId = groupId});
    }

    QStringList search(const QString& query, qsizetype limit = 100, const QString& groupId = {}) {
        return test_support::await(DatabaseService::searchCardIds(query, limit, groupId));
    }

    // Full-text rows of the card, as SQLite holds them.
    qint64 ftsRows(const QString& id) {
        return onDb([id](SqliteDatabase& db) {
            return db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts WHERE card_id = ?"), {id}).toLongLong();
        });
    }

    TempHome home;
    qint64 now = 1'700'000'000'000;
    int callbacks = 0;
    qint64 cards0 = DatabaseService::cardsNotifier().value();
    qint64 groups0 = DatabaseService::groupsNotifier().value();
};
