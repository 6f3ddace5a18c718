// The Anki record reader: any text gives notes the store can keep, never a crash or a hang;
// a plain front and back written by the exporter read back unchanged.
#include <QString>

#include <cstddef>
#include <cstdint>

#include "exchange/text_service.h"
#include "fuzz_check.h"

namespace {

bool trimmedText(const QString& s) { return TextService::trimText(s) == s; }

// A side the tag stripping leaves as it is, without carriage returns (which the writer drops)
// and without "<" or "&" (fields are HTML: text between "<" and ">" is lost by design): its
// round trip must be exact.
bool plain(const QString& side) {
    return !side.contains(u'\r') && !side.contains(u'<') && !side.contains(u'&') &&
           TextService::stripAnkiTags(side) == side;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const AnkiNotes read = TextService::readAnkiNotes(text);
    FUZZ_CHECK(read.lines >= 1);
    qsizetype previous = -1;
    for (const AnkiNote& note : read.notes) {
        FUZZ_CHECK(!note.front.isEmpty() && trimmedText(note.front) && trimmedText(note.back));
        FUZZ_CHECK(trimmedText(note.deck));
        FUZZ_CHECK(note.line > previous && note.line < read.lines);
        previous = note.line;
    }
    for (qsizetype i = 1; i < read.progressLines.size(); ++i)
        FUZZ_CHECK(read.progressLines[i] > read.progressLines[i - 1]);

    // The same bytes as a card: front before the first NUL, back after it.
    const qsizetype cut = text.indexOf(QChar(0));
    const QString front = cut < 0 ? text : text.left(cut);
    const QString back = cut < 0 ? QString() : text.mid(cut + 1);
    if (front.isEmpty() || !plain(front) || !plain(back) || front.contains(QChar(0)) || back.contains(QChar(0)) ||
        front.toLower() == QStringLiteral("deck"))
        return 0;
    const FlashCard card({.front = front, .back = back, .groupId = kDefaultGroupId});
    const AnkiNotes again = TextService::readAnkiNotes(TextService::ankiTxtContent({{QStringLiteral("Deck"), {card}}}));
    FUZZ_CHECK(again.notes.size() == 1);
    FUZZ_CHECK(again.notes[0].front == front && again.notes[0].back == back);
    FUZZ_CHECK(again.notes[0].deck == QStringLiteral("Deck"));
    return 0;
}
