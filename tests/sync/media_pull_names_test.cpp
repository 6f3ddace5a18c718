// Media names of cards that another device put in the cloud: what a run asks the service for,
// what it writes and reads, and what it keeps of the cards.

#include <QDirIterator>
#include <QFile>
#include <QSet>

#include "media_sync_fixture.h"
#include "sync/remote_provider.h"

namespace {

class MediaPullNames : public MediaCloudTest {
protected:
    // Every file and link under the home, the media directory and the run's activity log left out.
    QStringList filesOutsideMedia() const {
        QStringList out;
        QDirIterator it(home.path(), QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(dir + QLatin1Char('/')) && !path.endsWith(QLatin1String("/quibbet.log"))) out.append(path);
        }
        out.sort();
        return out;
    }
    // The download addresses asked for, as sent.
    QSet<QString> downloadPaths() const {
        QSet<QString> out;
        for (const auto& r : requestsTo(QStringLiteral("/v1/media/download/"), "GET")) out.insert(r.path);
        return out;
    }
    // Puts the cards in the cloud as another device of the user does.
    void fromOtherDevice(const QStringList& fronts) {
        QList<FlashCard> cards;
        for (qsizetype i = 0; i < fronts.size(); ++i) {
            cards.append(FlashCard({.id = QStringLiteral("p%1").arg(i), .front = fronts[i], .back = QStringLiteral("back"),
                                    .groupId = QString(kDefaultGroupId)}));
        }
        run(RemoteProvider::upsertCards(cards, signedIn.user()));
    }
};

const QString kLong = QString(251, QLatin1Char('n')) + QStringLiteral(".png");        // 255 bytes
const QString kTooLong = QString(252, QLatin1Char('n')) + QStringLiteral(".png");     // 256 bytes

}  // namespace

TEST_F(MediaPullNames, HostileNamesStayInsideTheMediaDirectory) {
    const QChar nul(0);
    // Unsafe: never a path, never a request.
    const QStringList unsafe = {
        QStringLiteral("[media:image:../../.config/autostart/x.desktop]"),
        QStringLiteral("media:/etc/passwd"),
        QStringLiteral("[media:image:..]"),
        QStringLiteral("[media:image:../x.png]"),
        QStringLiteral("media:../x.png"),
        QStringLiteral("[media:audio:a/b.png]"),
        QStringLiteral("[media:image:..\\..\\x.png]"),
        QStringLiteral("[media:image:a") + nul + QStringLiteral("b.png]"),
    };
    // Odd but safe: fetched, each name one percent-encoded segment of the address.
    const struct {
        QString ref;
        QString name;
        QString path;
    } odd[] = {
        {QStringLiteral("[media:image:what?.png]"), QStringLiteral("what?.png"), QStringLiteral("what%3F.png")},
        {QStringLiteral("[media:image:a#b.png]"), QStringLiteral("a#b.png"), QStringLiteral("a%23b.png")},
        {QStringLiteral("[media:image:x%2Fy.png]"), QStringLiteral("x%2Fy.png"), QStringLiteral("x%252Fy.png")},
        {QStringLiteral("media:%2e%2e%2fz.png"), QStringLiteral("%2e%2e%2fz.png"), QStringLiteral("%252e%252e%252fz.png")},
        {QStringLiteral("[media:image:q\"uote.png]"), QStringLiteral("q\"uote.png"), QStringLiteral("q%22uote.png")},
        {QStringLiteral("[media:image:my photo.png]"), QStringLiteral("my photo.png"), QStringLiteral("my%20photo.png")},
        {QStringLiteral("[media:image:cr\rlf\n.png]"), QStringLiteral("cr\rlf\n.png"), QStringLiteral("cr%0Dlf%0A.png")},
        {QStringLiteral("media://b.png"), QStringLiteral("b.png"), QStringLiteral("b.png")},
        {QStringLiteral("[media:image:") + kLong + u']', kLong, kLong},
    };
    QStringList fronts = unsafe;
    QSet<QString> expectedPaths;
    for (const auto& o : odd) {
        fronts.append(QStringLiteral("see ") + o.ref);
        cloud.putMedia(uid, o.name, o.name.toUtf8());
        expectedPaths.insert(QStringLiteral("/v1/media/download/") + o.path);
    }
    // The service refuses one name (too long for it): that file alone fails.
    fronts.append(QStringLiteral("[media:image:") + kTooLong + u']');
    expectedPaths.insert(QStringLiteral("/v1/media/download/") + kTooLong);
    // One it has not got: 404, that file alone.
    fronts.append(QStringLiteral("[media:image:gone.png]"));
    expectedPaths.insert(QStringLiteral("/v1/media/download/gone.png"));
    fromOtherDevice(fronts);

    // A local card names a file outside through a link and through a path: neither is read.
    writeFile(QStringLiteral("../secret.txt"), "secret bytes");
    ASSERT_TRUE(QFile::link(dir + QStringLiteral("/../secret.txt"), dir + QStringLiteral("/link.png")));
    addCards({{QStringLiteral("[media:image:link.png]"), QStringLiteral("[media:image:../secret.txt]")}}, QStringLiteral("local"));

    const QStringList before = filesOutsideMedia();
    cloud.clearLog();
    EXPECT_TRUE(run(engine->requestSync(SyncReason::manual)));

    EXPECT_EQ(downloadPaths(), expectedPaths);
    for (const auto& r : cloud.requestLog()) {
        const QString sent = r.path + u'?' + r.query;
        for (const char* word : {"passwd", "autostart", "desktop", "secret", "link", "..", "%2E%2E", "a%2Fb", "x.png"}) {
            EXPECT_FALSE(sent.contains(QLatin1String(word), Qt::CaseInsensitive)) << sent.toStdString();
        }
        EXPECT_FALSE(r.body.contains("secret bytes")) << r.path.toStdString();
    }
    EXPECT_FALSE(cloud.mediaNames(uid).contains(QStringLiteral("link.png")));

    // Each odd name is a file of the media directory with the service's bytes; nothing else
    // arrived, inside or outside.
    QStringList expectedEntries{QStringLiteral("link.png")};
    for (const auto& o : odd) {
        EXPECT_EQ(bytesOf(o.name), o.name.toUtf8()) << o.name.toStdString();
        expectedEntries.append(o.name);
    }
    expectedEntries.sort();
    EXPECT_EQ(entries(), expectedEntries);
    EXPECT_EQ(filesOutsideMedia().join(u'\n').toStdString(), before.join(u'\n').toStdString());
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/.config/autostart/x.desktop")));

    // The failed files count against their budget only; every card is stored as sent.
    EXPECT_EQ(engine->mediaRetryCache(), (QMap<QString, int>{{kTooLong, 1}, {QStringLiteral("gone.png"), 1}}));
    for (qsizetype i = 0; i < fronts.size(); ++i) {
        bool found = false;
        for (const FlashCard& card : DB::cardsCache()) {
            if (card.id() != QStringLiteral("p%1").arg(i)) continue;
            found = true;
            if (!fronts[i].contains(nul)) EXPECT_EQ(card.front(), fronts[i]);
        }
        EXPECT_TRUE(found) << fronts[i].toStdString();
    }
}
