// Anki's plain-text note files: the writer and the record reader.
#include <QCoro/QCoroTimer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/side_by_side.h"

namespace {

using text_files::blank;
using text_files::trimmedView;

bool isBreak(QChar c) { return c == u'\n' || c == u'\r'; }

// One side as Anki's exporter writes a field: line feeds as <br>, no carriage return (a lone
// one would end the line), and between double quotes when it holds the separator or a quote,
// or starts with "#" (a note line would otherwise read as a header line).
QString ankiField(const QString& side) {
    QString out = side;
    out.remove(u'\r');
    out.replace(u'\n', QStringLiteral("<br>"));
    if (!out.contains(u'\t') && !out.contains(u'"') && !trimmedView(out).startsWith(u'#')) return out;
    out.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + out + u'"';
}

// A record of the file: a header line, or the fields of one note (which may span lines when
// a quoted field holds line breaks).
struct Record {
    qsizetype line = 0;
    bool header = false;
    QString headerLine;  // trimmed
    QStringList fields;
};

struct Records {
    QList<Record> records;
    qsizetype lines = 1;
};

// Splits the text into records. A field that starts with a quote and whose closing quote is
// followed by the separator or the end of the record is unquoted ("" is one quote); any other
// field is read as written.
Records splitRecords(QStringView text, QChar separator) {
    Records out;
    const qsizetype n = text.size();
    qsizetype pos = 0;
    qsizetype line = 0;
    // Once a quote runs to the end of the text unclosed, later quotes are read as written:
    // this keeps the reader linear on broken files.
    bool quotesRunOut = false;
    // Past a line break at `at`; false when there is none.
    const auto skipBreak = [&](qsizetype& at) {
        if (at >= n || !isBreak(text[at])) return false;
        if (text[at] == u'\r' && at + 1 < n && text[at + 1] == u'\n') ++at;
        ++at;
        return true;
    };
    while (pos < n) {
        qsizetype end = pos;
        while (end < n && !isBreak(text[end])) ++end;
        const QStringView trimmed = trimmedView(text.mid(pos, end - pos));
        if (trimmed.isEmpty() || trimmed.startsWith(u'#')) {
            if (!trimmed.isEmpty()) out.records.append({line, true, trimmed.toString(), {}});
            pos = end;
            if (skipBreak(pos)) ++line;
            continue;
        }
        Record record{line, false, {}, {}};
        for (;;) {
            bool quoted = false;
            if (pos < n && text[pos] == u'"' && !quotesRunOut) {
                QString value;
                qsizetype j = pos + 1;
                qsizetype breaks = 0;
                while (j < n) {
                    const QChar c = text[j];
                    if (c == u'"') {
                        if (j + 1 < n && text[j + 1] == u'"') {
                            value += u'"';
                            j += 2;
                            continue;
                        }
                        const qsizetype after = j + 1;
                        quoted = after == n || text[after] == separator || isBreak(text[after]);
                        break;
                    }
                    if (c == u'\r' && j + 1 < n && text[j + 1] == u'\n') {
                        value += u'\n';
                        j += 2;
                        ++breaks;
                        continue;
                    }
                    if (isBreak(c)) ++breaks;
                    value += c;
                    ++j;
                }
                if (j >= n) quotesRunOut = true;
                if (quoted) {
                    record.fields.append(value);
                    pos = j + 1;
                    line += breaks;
                }
            }
            if (!quoted) {
                qsizetype e = pos;
                while (e < n && text[e] != separator && !isBreak(text[e])) ++e;
                record.fields.append(text.mid(pos, e - pos).toString());
                pos = e;
            }
            if (pos < n && text[pos] == separator) {
                ++pos;
                continue;
            }
            if (skipBreak(pos)) ++line;
            break;
        }
        out.records.append(std::move(record));
    }
    // Lines as a split at every line break counts them: one more than there are breaks.
    out.lines = line + 1;
    return out;
}

// The header values the reader understands; the last occurrence of each wins.
struct Headers {
    std::optional<QChar> separator;
    std::optional<qsizetype> deckColumn;
    // Fields that are dropped: tags, and the guid and note type of Anki's own exports.
    std::optional<qsizetype> tagsColumn;
    std::optional<qsizetype> guidColumn;
    std::optional<qsizetype> notetypeColumn;
};

// "#<name> column:N" with N a whole number of at least 1 (anything after the digits ignored).
bool readColumn(const QString& line, const QRegularExpression& pattern, std::optional<qsizetype>& column) {
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) return false;
    bool ok = false;
    const qsizetype n = match.captured(1).left(9).toLongLong(&ok);
    if (ok && n >= 1) column = n - 1;
    return true;
}

Headers readHeaders(const QList<Record>& records) {
    static const QRegularExpression deck(QStringLiteral(R"(^#deck\s+column\s*:\s*(\d+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral(R"(^#tags\s+column\s*:\s*(\d+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression guid(QStringLiteral(R"(^#guid\s+column\s*:\s*(\d+))"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression notetype(QStringLiteral(R"(^#notetype\s+column\s*:\s*(\d+))"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression separator(
        QStringLiteral(R"(^#separator\s*:\s*(.*)$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    Headers headers;
    for (const Record& record : records) {
        if (!record.header) continue;
        const QString& line = record.headerLine;
        if (readColumn(line, deck, headers.deckColumn) || readColumn(line, tags, headers.tagsColumn) ||
            readColumn(line, guid, headers.guidColumn) || readColumn(line, notetype, headers.notetypeColumn))
            continue;
        if (const QRegularExpressionMatch match = separator.match(line); match.hasMatch())
            headers.separator = TextService::resolveSeparator(match.captured(1));
    }
    return headers;
}

// The deck a "#deck:" line names, or nothing for any other line.
std::optional<QString> deckLine(const QString& line) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^#deck\s*:(.*)$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) return std::nullopt;
    return TextService::trimText(match.captured(1));
}

QString cleanField(QString field) {
    field.remove(u'\r');
    return TextService::stripAnkiTags(TextService::trimText(field));
}

// Removes every "<" + up to the next ">" for which `take` holds, putting `with` in its place.
template <typename Take>
QString replaceTags(const QString& text, Take take, QStringView with) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(u'>', open + 1);
        if (close < 0) break;
        if (!take(QStringView(text).mid(open + 1))) {
            out += QStringView(text).mid(i, open + 1 - i);
            i = open + 1;
            continue;
        }
        out += QStringView(text).mid(i, open - i);
        out += with;
        i = close + 1;
    }
    out += QStringView(text).mid(i);
    return out;
}

bool startsWithLetters(QStringView rest, QLatin1StringView letters) {
    return rest.startsWith(letters, Qt::CaseInsensitive);
}

// Notes from which the reader cleans fields on several threads, and how many at most.
constexpr qsizetype kNotesPerPart = 5000;
constexpr int kReadThreads = 4;

// The lists `make(from, to)` gives for [0, count) in consecutive ranges, joined in order; a
// long range is made in parts side by side.
template <typename T, typename Make>
QList<T> inParts(qsizetype count, const Make& make) {
    const int parts = count < kNotesPerPart ? 1 : std::clamp(QThread::idealThreadCount(), 1, kReadThreads);
    const qsizetype step = (count + parts - 1) / parts;
    std::vector<QList<T>> pieces(static_cast<size_t>(parts));
    sideBySide(parts, [&](int p) {
        pieces[size_t(p)] = make(std::min(count, p * step), std::min(count, (p + 1) * step));
    });
    QList<T> out = std::move(pieces[0]);
    for (size_t p = 1; p < pieces.size(); ++p) out += std::move(pieces[p]);
    return out;
}

QCoro::Task<void> yieldToEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

// The notes of a file, with their decks listed in the order they first appear.
struct AnkiRead {
    AnkiNotes parsed;
    QStringList decks;
    QList<qsizetype> deckOf;  // each note's deck, as a position in `decks`
};

// The reading; on a worker, so that the main loop only makes the groups.
AnkiRead readAnkiDecks(const QString& content) {
    AnkiRead out;
    out.parsed = TextService::readAnkiNotes(content);
    QHash<QString, qsizetype> positions;
    out.deckOf.reserve(out.parsed.notes.size());
    for (const AnkiNote& note : std::as_const(out.parsed.notes)) {
        auto at = positions.constFind(note.deck);
        if (at == positions.constEnd()) {
            at = positions.insert(note.deck, out.decks.size());
            out.decks.append(note.deck);
        }
        out.deckOf.append(*at);
    }
    return out;
}

// The cards of the notes, and the content keys of their groups' stored cards.
struct AnkiCards {
    QList<FlashCard> cards;
    ContentKeys keys;
};

// Makes the groups on the main loop, in file order, before the duplicate question; the
// progress of the lines is reported once they are made.
// The cards are then made, and the notes freed, on workers (a long file's in parts side by
// side) while the stored cards of those groups are keyed.
QCoro::Task<AnkiCards> makeAnkiCards(AnkiRead read, std::function<void(qsizetype)> report) {
    const QList<qsizetype>& progressLines = read.parsed.progressLines;
    // Every deck's group at once: a file of thousands of decks is one look-up and one write.
    QList<DatabaseService::GroupByName> wanted;
    wanted.reserve(read.decks.size());
    for (const QString& deck : std::as_const(read.decks)) wanted.append({deck, std::nullopt});
    const QHash<QString, QString> resolved = co_await DatabaseService::resolveGroupsByName(std::move(wanted));
    QStringList deckIds;
    deckIds.reserve(read.decks.size());
    for (const QString& deck : std::as_const(read.decks)) deckIds.append(resolved.value(deck));
    for (qsizetype nextProgress = 0; nextProgress < progressLines.size(); ++nextProgress) {
        report(progressLines.at(nextProgress) + 1);
        if ((nextProgress + 1) % 2000 == 0) co_await yieldToEventLoop();
    }
    QCoro::Task<ContentKeys> keying =
        TextService::contentKeysOf(QSet<QString>(deckIds.cbegin(), deckIds.cend()));
    AnkiCards out;
    std::exception_ptr failure;
    try {
        out.cards = co_await offMainThread([notes = std::exchange(read.parsed.notes, {}),
                                            deckOf = std::exchange(read.deckOf, {}), deckIds]() mutable {
            QList<FlashCard> made = inParts<FlashCard>(notes.size(), [&](qsizetype from, qsizetype to) {
                QList<FlashCard> part;
                part.reserve(to - from);
                for (qsizetype i = from; i < to; ++i) {
                    const AnkiNote& note = notes.at(i);
                    part.append(FlashCard({.id = FlashCard::generateId(),
                                           .front = note.front,
                                           .back = note.back,
                                           .groupId = deckIds.at(deckOf.at(i)),
                                           .group = note.deck}));
                }
                return part;
            });
            notes = {};
            return made;
        });
    } catch (...) {
        failure = std::current_exception();
    }
    out.keys = co_await std::move(keying);
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

}  // namespace

QString TextService::ankiTxtContent(const QList<QPair<QString, QList<FlashCard>>>& groups) {
    QString out = QStringLiteral("#separator:tab\n#html:true\n#notetype:Basic\n\n");
    for (const auto& [name, cards] : groups) {
        out += QStringLiteral("#deck:") + name + u'\n';
        for (const FlashCard& card : cards) {
            out += ankiField(card.front());
            out += u'\t';
            out += ankiField(card.back());
            out += u'\n';
        }
        out += u'\n';
    }
    return out;
}

QCoro::Task<QString> TextService::exportToAnkiTxt(QList<QPair<QString, QList<FlashCard>>> groups,
                                                  QString path) {
    co_return co_await offMainThread([groups = std::move(groups), path] {
        text_files::StreamedFile file(path);
        file.write(ankiTxtContent(groups).toUtf8());
        file.commit();
        return path;
    });
}

bool TextService::isAnkiTxtFormat(QStringView text) {
    qsizetype from = 0;
    while (from <= text.size()) {
        qsizetype end = text.indexOf(u'\n', from);
        if (end < 0) end = text.size();
        const QStringView line = trimmedView(text.mid(from, end - from));
        if (!line.isEmpty()) {
            return line.startsWith(QLatin1StringView("#deck:")) ||
                   line.startsWith(QLatin1StringView("#separator:")) ||
                   line.startsWith(QLatin1StringView("#html:"));
        }
        from = end + 1;
    }
    return false;
}

QChar TextService::resolveSeparator(const QString& value) {
    const QString v = trimText(value).toLower();
    if (v.isEmpty() || v == u"\t" || v == u"tab" || v == u"\\t") return u'\t';
    if (v == u"," || v == u"comma") return u',';
    if (v == u";" || v == u"semicolon") return u';';
    if (v == u"|" || v == u"pipe") return u'|';
    if (v == u"space") return u' ';
    // Anki's own exports name the colon by its word.
    if (v == u"colon") return u':';
    return v.at(0);
}

QString TextService::stripAnkiTags(const QString& field) {
    if (field.isEmpty()) return field;
    QString text = replaceTags(
        field,
        [](QStringView rest) {
            return startsWithLetters(rest, QLatin1StringView("br")) ||
                   startsWithLetters(rest, QLatin1StringView("div")) ||
                   startsWithLetters(rest, QLatin1StringView("p"));
        },
        u"\n");
    // Sound references: "[sound:" up to the next "]".
    for (qsizetype at = text.indexOf(QLatin1StringView("[sound:")); at >= 0;
         at = text.indexOf(QLatin1StringView("[sound:"), at)) {
        const qsizetype close = text.indexOf(u']', at + 7);
        if (close < 0) break;
        text.remove(at, close + 1 - at);
    }
    text = replaceTags(
        text, [](QStringView) { return true; }, u"");
    text.replace(QLatin1StringView("&nbsp;"), QLatin1StringView(" "));
    text.replace(QLatin1StringView("&gt;"), QLatin1StringView(">"));
    text.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"));
    text.replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    QStringList kept;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        const QStringView t = trimmedView(line);
        if (!t.isEmpty()) kept.append(t.toString());
    }
    return trimText(kept.join(u'\n'));
}

AnkiNotes TextService::readAnkiNotes(const QString& content) {
    // The separator decides where quoted fields end, and a separator line counts only at the
    // start of a record: read again until the two agree.
    QChar separator = u'\t';
    Records split = splitRecords(content, separator);
    Headers headers = readHeaders(split.records);
    for (int round = 0; round < 2 && headers.separator.value_or(u'\t') != separator; ++round) {
        separator = headers.separator.value_or(u'\t');
        split = splitRecords(content, separator);
        headers = readHeaders(split.records);
    }

    AnkiNotes out;
    out.lines = split.lines;
    // Each note record with the deck it falls under, in file order.
    struct Pending {
        const Record* record;
        qsizetype deck;
    };
    QList<Pending> pending;
    QStringList decks{QStringLiteral("Default")};
    for (const Record& record : std::as_const(split.records)) {
        if (record.header) {
            if (const auto name = deckLine(record.headerLine)) decks.append(*name);
            continue;
        }
        if (record.line % 100 == 0) out.progressLines.append(record.line);
        pending.append({&record, decks.size() - 1});
    }
    const auto dropped = [&headers](qsizetype i) {
        return i == headers.deckColumn || i == headers.tagsColumn || i == headers.guidColumn ||
               i == headers.notetypeColumn;
    };
    QStringList lowerDecks;
    for (const QString& deck : std::as_const(decks)) lowerDecks.append(deck.toLower());
    // Notes of pending[from, to), in order.
    const auto notesOf = [&](qsizetype from, qsizetype to) {
        QList<AnkiNote> notes;
        notes.reserve(to - from);
        for (qsizetype k = from; k < to; ++k) {
            const Record& record = *pending.at(k).record;
            QStringList fields;
            for (qsizetype i = 0; i < record.fields.size(); ++i) {
                if (!dropped(i)) fields.append(record.fields.at(i));
            }
            if (fields.isEmpty()) continue;
            QString front = cleanField(fields.at(0));
            QString back = fields.size() > 1 ? cleanField(fields.at(1)) : QString();
            if (front.isEmpty()) continue;
            const qsizetype deck = pending.at(k).deck;
            // A note that carries its deck's name in its first field.
            if (front.toLower() == lowerDecks.at(deck) && fields.size() >= 2) {
                front = cleanField(fields.at(1));
                back = fields.size() > 2 ? cleanField(fields.at(2)) : QString();
                if (front.isEmpty()) continue;
            }
            notes.append({record.line, decks.at(deck), front, back});
        }
        return notes;
    };
    // Cleaning the fields is most of the reading: a long file has it done in parts side by side.
    out.notes = inParts<AnkiNote>(pending.size(), notesOf);
    return out;
}

QCoro::Task<ImportSummary> TextService::importFromAnkiTxt(
    QString content, OnConflictCheck onConflictCheck, std::function<void(qsizetype, qsizetype)> onProgress,
    std::optional<AppLocalizations> conflictLocalizations) {
    AnkiRead read = co_await offMainThread([content = std::move(content)] { return readAnkiDecks(content); });
    const qsizetype lines = read.parsed.lines;
    const auto report = [&](qsizetype done) {
        if (onProgress) onProgress(done, lines);
    };
    AnkiCards made = co_await makeAnkiCards(std::move(read), report);
    if (made.cards.isEmpty()) co_return ImportSummary{};
    ConflictMap conflicts = co_await contentConflictsOf(made.cards, std::move(made.keys));
    const ImportSummary summary =
        co_await resolveAndExecuteConflicts(std::exchange(made.cards, {}), std::move(conflicts),
                                            std::move(onConflictCheck), std::move(conflictLocalizations));
    report(lines);
    co_return summary;
}
