#include <gtest/gtest.h>

#include "exchange/text_service_files.h"

namespace {

// The first byte that is not UTF-8, fed whole and fed in pieces of every small size.
TEST(Utf8Check, FindsTheFirstBadByteWhereverThePiecesAreCut) {
    const QByteArray ascii(37, 'a');
    struct Case {
        QByteArray text;
        qint64 firstBad;  // -1: all UTF-8
    };
    const QList<Case> table = {
        {"", -1},
        {ascii, -1},
        {ascii + "\xc3\xa9" + ascii + "\xe2\x82\xac" + ascii + "\xf0\x9f\x98\x80" + ascii, -1},
        {"\xff" + ascii, 0},
        {ascii.left(7) + "\xff" + ascii, 7},
        {ascii.left(8) + "\x80" + ascii, 8},
        {ascii.left(16) + "\xc0\xaf" + ascii, 16},         // overlong
        {ascii + "\xed\xa0\x80" + ascii, 37},               // surrogate
        {ascii + "\xf4\x90\x80\x80" + ascii, 37},           // past U+10FFFF
        {ascii + "\xe2\x82" + ascii, 37},                   // cut short by ASCII
        {ascii + "\xc3\xa9" + ascii + "\xe2\x82", 37 + 2 + 37},  // cut short by the end
        {ascii + "\xc3\xa9\xa9" + ascii, 37 + 2},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.text.toHex().toStdString());
        for (qsizetype piece = 1; piece <= c.text.size() + 1; piece = piece < 20 ? piece + 1 : piece * 2) {
            SCOPED_TRACE(piece);
            text_files::Utf8Check check;
            bool good = true;
            for (qsizetype at = 0; good && at < c.text.size(); at += piece) {
                good = check.feed(c.text.constData() + at, std::min(piece, c.text.size() - at));
            }
            if (good) good = check.finish();
            EXPECT_EQ(good, c.firstBad < 0);
            EXPECT_EQ(good ? -1 : check.firstBad(), c.firstBad);
        }
    }
}

}  // namespace
