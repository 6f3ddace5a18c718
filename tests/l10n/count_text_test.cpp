/*
 * Pins down the text countText builds for a number: the catalogue's sentence where its plural form
 * suits the number, otherwise a label with the number at its end or in brackets. The first two
 * tests run tables through a loop that turns a locale name into localizations with locale() and
 * compares whole strings. The last has no expected texts and checks rules that must hold across
 * the supported locales, so a new language needs no new row.
 */
#include <gtest/gtest.h>

#include "l10n/app_localizations.h"
#include "l10n/count_text.h"

namespace {

// Splits a name at its first underscore: "pt_BR" would give "pt" and "BR", while "en" has none, so
// indexOf returns -1 and the whole name is used.
AppLocalizations locale(const char* name) {
    const QString key = QString::fromLatin1(name);
    const qsizetype cut = key.indexOf(QLatin1Char('_'));
    return lookupAppLocalizations(cut < 0 ? AppLocale(key) : AppLocale(key.left(cut), key.mid(cut + 1)));
}

// Which numbers suit the sentence depends on the language. English switches to the label for 1 but
// not for 0. Russian keeps the sentence for 5 and 12, but 21 goes with the form of 1 and 22 with
// that of 2. Polish differs at 21, which takes the form of 5.
TEST(CountTextTest, OneCardReadsAsALabelWhereThePluralFormWouldBeWrong) {
    const struct {
        const char* locale;
        L10nKey key;
        qint64 count;
        // Compared exactly as UTF-8, so a plain space in place of the U+202F before a French colon
        // would fail the row.
        const char* expected;
    } cases[] = {
        {"en", L10nKey::cardsToReview, 1, "Cards to review: 1"},
        {"en", L10nKey::cardsToReview, 2, "2 cards to review"},
        {"en", L10nKey::cardsToReview, 0, "0 cards to review"},
        {"en", L10nKey::reviewedCards, 1, "Reviewed cards: 1"},
        {"en", L10nKey::fsrsCardsRescheduled, 1, "Rescheduled cards: 1"},
        {"en", L10nKey::fsrsCardsRescheduled, 12, "Rescheduled 12 cards"},
        {"en", L10nKey::piperScanResult, 1, "Found voices: 1"},
        {"de", L10nKey::cardsToReview, 1, "Karten zu wiederholen: 1"},
        {"de", L10nKey::cardsToReview, 3, "3 Karten zu wiederholen"},
        {"es", L10nKey::cardsToReview, 1, "Tarjetas para repasar: 1"},
        {"fr", L10nKey::cardsToReview, 1, "Cartes à réviser\u202F: 1"},
        // Russian and Polish: the catalogue's form is that of 5.
        {"ru", L10nKey::cardsToReview, 5, "5 карточек для повторения"},
        {"ru", L10nKey::cardsToReview, 12, "12 карточек для повторения"},
        {"ru", L10nKey::cardsToReview, 1, "Карточек для повторения: 1"},
        {"ru", L10nKey::cardsToReview, 22, "Карточек для повторения: 22"},
        {"ru", L10nKey::cardsToReview, 21, "Карточек для повторения: 21"},
        {"pl", L10nKey::cardsToReview, 3, "Kart do powtórki: 3"},
        {"pl", L10nKey::cardsToReview, 13, "13 kart do powtórki"},
        {"pl", L10nKey::cardsToReview, 21, "21 kart do powtórki"},
        // Exclamations end at the label, Spanish's opening mark too; questions keep theirs.
        {"en", L10nKey::cardsAdded, 1, "Cards saved successfully: 1"},
        {"es", L10nKey::cardsAdded, 1, "Tarjetas guardadas con éxito: 1"},
        {"fr", L10nKey::cardsAdded, 1, "Cartes enregistrées avec succès\u202F: 1"},
        {"en", L10nKey::importedCards, 1, "Imported cards successfully: 1"},
        {"pl", L10nKey::importedCards, 2, "Zaimportowano kart: 2"},
        {"en", L10nKey::importedCards, 7, "Imported 7 cards successfully!"},
        {"en", L10nKey::pastedLines, 1, "Pasted lines: 1"},
        {"de", L10nKey::pastedLines, 1, "Zeilen eingefügt: 1"},
        {"en", L10nKey::overwritePasteLines, 1, "Overwrite paste lines: 1"},
        {"en", L10nKey::importSummaryLogs, 1, "Records: 1"},
        {"en", L10nKey::deleteSelectedConfirm, 1, "Delete selected cards (1)?"},
        {"en", L10nKey::deleteSelectedConfirm, 4, "Delete 4 selected cards?"},
        {"es", L10nKey::deleteSelectedConfirm, 1, "¿Eliminar las tarjetas seleccionadas (1)?"},
        {"fr", L10nKey::deleteSelectedConfirm, 1, "Supprimer les cartes sélectionnées (1) ?"},
        {"ru", L10nKey::deleteSelectedConfirm, 1, "Удалить выбранные карточек (1)?"},
        // A text already in label form keeps it.
        {"ru", L10nKey::storageCleanSuccess, 1, "Очищено файлов: 1 ({size})"},
        // No number agreement: the catalogue's text as it is.
        {"ja", L10nKey::cardsToReview, 1, "1枚のカードを復習"},
        {"zh", L10nKey::cardsToReview, 1, "1 张卡片待复习"},
        {"tr", L10nKey::cardsToReview, 1, "1 kart tekrar bekliyor"},
    };
    for (const auto& c : cases) {
        // No other values are passed, so {size} stays unfilled in the storageCleanSuccess row.
        EXPECT_EQ(countText(locale(c.locale), c.key, c.count), QString::fromUtf8(c.expected))
            << c.locale << " " << c.count;
    }
}

// The other placeholders are filled in either form, and a value is never read as a pattern.
TEST(CountTextTest, OtherPlaceholdersAreFilledOnce) {
    const struct {
        const char* locale;
        qint64 count;
        // Filling placeholders one after another would put the number into a {count} that came in
        // with the group name.
        const char* group;
        const char* expected;
    } cases[] = {
        {"en", 1, "Verbs", "Cards moved to Verbs: 1"},
        {"en", 3, "Verbs", "3 cards moved to Verbs"},
        {"en", 1, "{count} %1 {group}", "Cards moved to {count} %1 {group}: 1"},
        {"en", 2, "{count} %1 {group}", "2 cards moved to {count} %1 {group}"},
        {"de", 1, "Verben", "Karten nach Verben verschoben: 1"},
        {"pl", 1, "Czasowniki", "Przeniesiono kart do Czasowniki: 1"},
        {"ja", 1, "動詞", "1枚のカードを動詞に移動しました"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countText(locale(c.locale), L10nKey::cardsMovedCount, c.count,
                            {{u"group", QString::fromUtf8(c.group)}}),
                  QString::fromUtf8(c.expected))
            << c.locale << " " << c.count << " " << c.group;
    }
}

TEST(CountTextTest, EveryLocaleGivesTheNumberOnce) {
    for (const AppLocale& supported : AppLocalizations::supportedLocales()) {
        const AppLocalizations l10n = lookupAppLocalizations(supported);
        // Russian, for one, puts 1 and 21 in one form, 2 in another, and 5 and 1000 in a third.
        for (qint64 n : {1, 2, 5, 21, 1000}) {
            const QString text = countText(l10n, L10nKey::cardsToReview, n);
            // QString::number writes 1000 without a separator, so "1,000" in the text would count
            // as zero matches and fail.
            EXPECT_EQ(text.count(QString::number(n)), 1) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("{count}"))) << text.toStdString();
            // Cutting only the number out of "2 cards to review" would leave a space in front.
            EXPECT_FALSE(text.startsWith(QLatin1Char(' '))) << text.toStdString();
        }
    }
}

}  // namespace
