#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "exchange/package_service.h"
#include "exchange/text_service.h"
#include "services/package_fixture.h"

namespace {

using test_support::await;

// Reviews that arrive from elsewhere are counted where they were rated, never here.
class RankingFlagsTest : public PackageTest {
protected:
    QStringList flags() {
        return rows(QStringLiteral("SELECT id, ranked FROM cardsrecord ORDER BY id"));
    }
};

TEST_F(RankingFlagsTest, ImportedLogsArriveCountedAndLocalOnesKeepTheirFlag) {
    const QStringList ids = addCards(QStringLiteral("G"), 2, QStringLiteral("q"));
    const qint64 at = QDateTime(QDate(2026, 3, 7), QTime(9, 0)).toMSecsSinceEpoch();
    addLog(ids.at(0), at);  // rated here: uncounted
    const QString local = rows(QStringLiteral("SELECT id FROM cardsrecord")).first().mid(3);
    // The review-log CSV import: a new log, and a line of the local log (left as it is).
    const QString csv = QStringLiteral("id,cardId,rating,reviewedAt,intervalBefore,intervalAfter,duration,isNewCard,state\n"
                                       "imported,%1,good,2026-03-07T10:00:00Z,1,3,7,0,2\n"
                                       "%2,%1,easy,2026-03-07T09:00:00Z,1,3,7,0,2\n")
                            .arg(ids.at(1), local);
    EXPECT_EQ(await(TextService::importCardsrecordFromContent(csv, {ids.at(0), ids.at(1)})), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT ranked FROM cardsrecord WHERE id = 'imported'")), QStringList{"ranked=1"});
    EXPECT_EQ(rows(QStringLiteral("SELECT ranked FROM cardsrecord WHERE id = '%1'").arg(local)), QStringList{"ranked=0"});

    // A data package (and so a snapshot, which restores one) brings its logs counted.
    QTemporaryDir out;
    const auto path = await(PackageService::exportPackage(true, {.savePath = out.filePath(QStringLiteral("p.zip"))}));
    ASSERT_TRUE(path);
    startFreshProfile();
    await(PackageService::importPackage(*path, true, false));
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cardsrecord")), QStringList{"n=2"});
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) AS n FROM cardsrecord WHERE ranked = 1")), QStringList{"n=2"});
}

}  // namespace
