#pragma once

#include <QString>

#include <initializer_list>

#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"

// A catalogue text with one count, for example "{count} cards to review". The catalogue has one
// form per text, written for plural counts; where that form reads wrong for `count` in the
// text's language ("1 cards to review"), the count is set after the rest of the text as a
// label ("Cards to review: 1"); a question takes it in brackets before its mark ("Delete
// selected cards (1)?"), and an exclamation ends at the label. Languages that do not inflect
// nouns for number keep the catalogue's form, and so does a text that already reads as a label.
// `others` fills the text's other placeholders ("{group}").
QString countText(const AppLocalizations& l10n, L10nKey key, qint64 count,
                  std::initializer_list<l10n::Arg> others = {});

// Whether the catalogue's plural form fits `count` in `language` ("en", "ru", "zh_TW", ...).
bool pluralFormFits(const QString& language, qint64 count);
