#pragma once

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench_profile.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "support/async.h"

namespace bench_support {

// One profile of 100,000 cards in 20 groups and 1,000,000 review logs over the last three
// years, written once per benchmark program.
class Collection {
public:
    static constexpr int kCards = 100'000;
    static constexpr int kLogs = 1'000'000;

    static void ensure() {
        static Collection collection;
        (void)collection;
    }

    // The collection, its first `count` cards each showing a picture of their own of `bytes`
    // random bytes (once per program).
    static void ensureWithMedia(int count, qint64 bytes, quint32 seed) {
        using test_support::await;
        ensure();
        static bool done = false;
        if (done) return;
        done = true;
        await(MediaService::instance().init(QStringLiteral("00000000")));
        const QString dir = *await(MediaService::instance().getMediaDirectory());
        QRandomGenerator random(seed);
        QByteArray picture(bytes, Qt::Uninitialized);
        for (int i = 0; i < count; ++i) {
            for (char& c : picture) c = char(random.generate());
            QFile file(dir + QStringLiteral("/%1.jpg").arg(i, 32, 10, QLatin1Char('0')));
            file.open(QIODevice::WriteOnly);
            file.write(picture);
        }
        await(DatabaseService::run([count](SqliteDatabase& db) {
            db.exec(QStringLiteral("UPDATE cards SET back = back || ' [media:image:' || printf('%032d', rowid - 1) || "
                                   "'.jpg]' WHERE rowid <= %1")
                        .arg(count));
            return true;
        }));
        await(DatabaseService::loadCache(), 600000);
    }

private:
    Collection() {
        using test_support::await;
        fillCollection(emptyGuestDatabase(m_home.path()), kCards, kLogs);
        settleOnDisk();
        await(DatabaseService::init(QStringLiteral("00000000")), 600000);
    }
    QTemporaryDir m_home;
};

}  // namespace bench_support
