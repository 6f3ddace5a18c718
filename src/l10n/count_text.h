#pragma once

#include <QString>

#include "l10n/l10n_keys.h"

class AppLocalizations;

// A catalogue text with one count, for example "{count} cards to review". The catalogue has one
// form per text, written for plural counts; where that form reads wrong for `count` in the
// text's language ("1 cards to review"), the count is set after the rest of the text as a
// label ("Cards to review: 1"). Languages that do not inflect nouns for number keep the
// catalogue's form.
QString countText(const AppLocalizations& l10n, L10nKey key, qint64 count);

// Whether the catalogue's plural form fits `count` in `language` ("en", "ru", "zh_TW", ...).
bool pluralFormFits(const QString& language, qint64 count);
