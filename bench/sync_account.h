#pragma once

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/flash_card.h"
#include "support/fake_cloud_service.h"

// What the sync benchmarks move: an account as a device of a real user leaves it on the
// service, with cards of everyday texts and review logs with random ids.
namespace bench_support {

// QUIBBET_BENCH_SCALE=0.1 shrinks the collections to a tenth (for trying a change quickly);
// the figures of record are taken at 1.
inline double syncBenchScale() {
    bool ok = false;
    const double scale = qEnvironmentVariable("QUIBBET_BENCH_SCALE").toDouble(&ok);
    return ok && scale > 0 ? scale : 1.0;
}

inline int scaled(int count) { return std::max(1, int(std::lround(count * syncBenchScale()))); }

// Words of everyday study material; texts are drawn from them so that their lengths and
// characters vary as real cards' do.
inline const QStringList& studyWords() {
    static const QStringList words =
        QStringLiteral(
            "the of and to in is was for on that with as by at from this which be are an "
            "photosynthesis mitochondria enzyme protein membrane nucleus chromosome "
            "Königsberg Straße café naïve résumé Ångström Zürich São Paulo Kraków "
            "revolution treaty empire parliament dynasty constitution republic "
            "derivative integral matrix vector eigenvalue theorem polynomial "
            "verb noun adjective subjunctive conjugation plural preposition "
            "**important** *see* `code` (e.g.) [note] 42 1789 3.14 100 km/h ≈ → ∑")
            .split(QLatin1Char(' '));
    return words;
}

inline QString studyText(QRandomGenerator& random, int minWords, int maxWords) {
    const QStringList& words = studyWords();
    const int n = minWords + int(random.bounded(maxWords - minWords + 1));
    QString text;
    text.reserve(n * 9);
    for (int w = 0; w < n; ++w) {
        if (w > 0) text += QLatin1Char(' ');
        text += words.at(random.bounded(int(words.size())));
    }
    text[0] = text.at(0).toUpper();
    return text + (random.bounded(3) == 0 ? QStringLiteral("?") : QStringLiteral("."));
}

// A 32-digit hexadecimal id, as the program makes them, drawn from `random`.
inline QString randomId(QRandomGenerator& random) {
    return QStringLiteral("%1%2")
        .arg(random.generate64(), 16, 16, QLatin1Char('0'))
        .arg(random.generate64(), 16, 16, QLatin1Char('0'));
}

struct AccountShape {
    int groups = 20;
    int cards = 0;
    int logs = 0;
};

// Fills the account on the service (to be called on the service's thread): groups, cards and
// logs stored by another device over three years, each log stamped after the one before.
inline void fillAccount(FakeCloudService& service, qint64 uid, const AccountShape& shape, quint32 seed = 90) {
    constexpr qint64 kDayMs = 86'400'000;
    QRandomGenerator random(seed);
    const QString owner = QString::number(uid);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 start = now - 1095 * kDayMs;
    QStringList groupIds;
    for (int g = 0; g < shape.groups; ++g) {
        groupIds.append(randomId(random));
        service.putRawItem(uid, QStringLiteral("groups"),
                           QJsonObject{{"id", groupIds.last()},
                                       {"owner_id", owner},
                                       {"name", QStringLiteral("%1 %2").arg(studyText(random, 1, 3)).arg(g)},
                                       {"updated_at", double(start + g)},
                                       {"deleted_at", QJsonValue::Null}});
    }
    QStringList cardIds;
    cardIds.reserve(shape.cards);
    for (int i = 0; i < shape.cards; ++i) {
        cardIds.append(randomId(random));
        const bool fresh = i % 5 == 0;
        // Created and last changed over the three years, the last a day ago.
        const double created = double(start + qint64(i) * (1095 * kDayMs / std::max(1, shape.cards)));
        const double updated =
            double(now - kDayMs - qint64(shape.cards - i) * (1095 * kDayMs / std::max(1, shape.cards)) / 2);
        service.putRawItem(uid, QStringLiteral("cards"),
                           QJsonObject{{"id", cardIds.last()},
                                       {"owner_id", owner},
                                       {"front", studyText(random, 2, 14)},
                                       {"back", studyText(random, 4, 40)},
                                       {"group_id", groupIds.at(i % groupIds.size())},
                                       {"reps", fresh ? 0 : 3},
                                       {"stability", fresh ? 0.0 : (i % 400) * 1.5},
                                       {"difficulty", fresh ? 0.0 : 1.0 + (i % 9)},
                                       {"elapsed_days", fresh ? 0 : i % 30},
                                       {"scheduled_days", fresh ? 0 : i % 60},
                                       {"lapses", i % 4},
                                       {"state", fresh ? 0 : 2},
                                       {"next_review", double(now + (i % 90 - 30) * kDayMs)},
                                       {"created_at", created},
                                       {"updated_at", updated},
                                       {"last_review", fresh ? QJsonValue(QJsonValue::Null)
                                                             : QJsonValue(double(now - 2 * kDayMs))},
                                       {"deleted_at", QJsonValue::Null}});
    }
    const qint64 span = now - kDayMs - start;
    for (int i = 0; i < shape.logs; ++i) {
        const double at = double(start + span / std::max(1, shape.logs) * i);
        service.putRawItem(uid, QStringLiteral("logs"),
                           QJsonObject{{"id", randomId(random)},
                                       {"card_id", cardIds.at(random.bounded(int(cardIds.size())))},
                                       {"owner_id", owner},
                                       {"rating", int(random.bounded(4))},
                                       {"review_at", at},
                                       {"interval_before", int(random.bounded(30))},
                                       {"interval_after", int(random.bounded(60))},
                                       {"state", 2},
                                       {"updated_at", at},
                                       {"duration", int(random.bounded(20))},
                                       {"is_new_card", i % 10 == 0 ? 1 : 0},
                                       // The service's own stamp, later than the review.
                                       {"server_created_at", at + 30'000}});
    }
}

// The CPU time each thread of the process ran from its making to report(): which thread a
// run waited for (the database's worker, the fake service, the window's thread).
class ThreadCpu {
public:
    ThreadCpu() : m_start(read()) {}
    void report(const char* name) const {
        const QMap<QString, std::pair<QString, double>> now = read();
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            const double ms = it->second - m_start.value(it.key()).second;
            if (ms >= 500)
                std::fprintf(stderr, "%s: thread %s (%s) ran %.1f s\n", name, qPrintable(it.key()),
                             qPrintable(it->first), ms / 1000);
        }
    }

private:
    static QMap<QString, std::pair<QString, double>> read() {
        QMap<QString, std::pair<QString, double>> out;
        for (const QString& tid :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
            if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) continue;
            out.insert(tid, {QString::fromUtf8(comm.readAll().trimmed()),
                             stat.readAll().split(' ').value(0).toDouble() / 1e6});
        }
        return out;
    }
    QMap<QString, std::pair<QString, double>> m_start;
};

}  // namespace bench_support
