/*
 * Serves message texts from one table per locale, indexed by key number. A lookup turns a locale
 * into an index in kLocaleNames; tableFor builds that table on first use and caches it, and the
 * handles for a locale share it read-only. Building starts from a copy of the table it inherits
 * from and lays the locale's JSON resource over it. Formatting then fills named placeholders in a
 * text taken from the table.
 */
#include "l10n/app_localizations.h"
#include "l10n/placeholders.h"
#include "utils/number_format.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <mutex>
#include <vector>

#include "utils/errors.h"

// The resources of a static library are only linked in when something refers to them.
static void initL10nResources() {
    // The macro declares a global function, so it cannot be used inside a namespace; keep this
    // function outside the anonymous one below.
    Q_INIT_RESOURCE(l10n);
}

struct L10nTable {
    QString localeName;
    std::array<QString, kL10nKeyCount> texts;
};

namespace {

// Supported locales in their fixed order; traditional Chinese comes last and only
// replaces some texts of simplified Chinese.
constexpr std::array<const char*, 18> kLocaleNames = {"bn", "de", "en", "es", "fr", "hi", "id", "it", "ja",
                                                      "ko", "nl", "pl", "pt", "ru", "tr", "vi", "zh", "zh_TW"};
// These three must match the positions in kLocaleNames, so adding a locale shifts them. Loops that
// stop before kTraditionalChinese also rely on it being the last entry.
constexpr int kEnglish = 2;
constexpr int kChinese = 16;
constexpr int kTraditionalChinese = 17;

// Maps a key's name in the data files to its position in kL10nKeyNames. That order has to match
// L10nKey, because text() and format() index the table with the enum's value.
const QHash<QString, int>& keyIndex() {
    static const QHash<QString, int> index = [] {
        QHash<QString, int> result;
        result.reserve(kL10nKeyCount);
        for (int i = 0; i < kL10nKeyCount; ++i) result.insert(QString::fromLatin1(kL10nKeyNames[i]), i);
        return result;
    }();
    return index;
}

std::shared_ptr<const L10nTable> tableFor(int locale);

std::shared_ptr<const L10nTable> buildTable(int locale) {
    auto table = std::make_shared<L10nTable>();
    table->localeName = QString::fromLatin1(kLocaleNames[locale]);

    // Traditional Chinese inherits what it does not list; elsewhere a missing text is a
    // fault of the data, shown in English rather than as a blank.
    const int base = locale == kTraditionalChinese ? kChinese : locale == kEnglish ? -1 : kEnglish;
    // The chain is zh_TW, zh, en and ends there, English having no base. A key missing from both
    // Chinese files therefore shows in English.
    if (base >= 0) table->texts = tableFor(base)->texts;

    QFile file(QStringLiteral(":/l10n/%1.json").arg(table->localeName));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[l10n] Cannot read" << file.fileName();
        // The table still holds the inherited texts. The caller caches it, so the file is not
        // tried again in this process.
        return table;
    }
    QJsonParseError error;
    // After a parse error the object is empty: the loop below changes nothing and the inherited
    // texts stay.
    const QJsonObject texts = QJsonDocument::fromJson(file.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << "[l10n]" << file.fileName() << error.errorString();
    }

    std::vector<bool> given(kL10nKeyCount, false);
    for (auto it = texts.begin(); it != texts.end(); ++it) {
        const auto key = keyIndex().constFind(it.key());
        if (key == keyIndex().constEnd()) {
            qWarning().noquote() << "[l10n] Unknown key" << it.key() << "in" << file.fileName();
            continue;
        }
        table->texts[*key] = it.value().toString();
        given[*key] = true;
    }
    // Gaps are normal in zh_TW, so only the other locales report them.
    if (locale != kTraditionalChinese) {
        for (int i = 0; i < kL10nKeyCount; ++i) {
            if (!given[i]) qWarning().noquote() << "[l10n] No text for" << kL10nKeyNames[i] << "in" << file.fileName();
        }
    }
    return table;
}

std::shared_ptr<const L10nTable> tableFor(int locale) {
    // Recursive because buildTable calls back into tableFor for the base table while this thread
    // holds the lock; a plain mutex would deadlock. The nested call fills a different slot of the
    // cache.
    static std::recursive_mutex mutex;
    static std::array<std::shared_ptr<const L10nTable>, kLocaleNames.size()> cache;
    const std::lock_guard lock(mutex);
    if (!cache[locale]) {
        static std::once_flag resources;
        // Must run before the first buildTable, which opens its file from these resources.
        std::call_once(resources, initL10nResources);
        cache[locale] = buildTable(locale);
    }
    return cache[locale];
}

// The index of the locale's texts in kLocaleNames, or -1.
int localeIndex(const AppLocale& locale) {
    const QString language = locale.languageCode();
    // Tested before the loop, where plain "zh" would match and give simplified Chinese.
    if (language == u"zh" && locale.countryCode() == u"TW") return kTraditionalChinese;
    for (int i = 0; i < kTraditionalChinese; ++i) {
        if (language == QLatin1String(kLocaleNames[i])) return i;
    }
    return -1;
}

}  // namespace

namespace l10n {

QString intText(qint64 value) {
    return QString::number(value);
}

QString doubleText(double value) {
    return NumberFormat::shortestDouble(value, NumberFormat::Notation::plain);
}

QString objectText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return intText(value.toLongLong());
    // Kept apart from the signed types: 18446744073709551615 read as a signed number would come
    // out as -1.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QString::number(value.toULongLong());
    case QMetaType::Double:
        return doubleText(value.toDouble());
    // Not widened to double, since 0.1f would then print as 0.10000000149011612 instead of 0.1.
    case QMetaType::Float:
        return NumberFormat::shortestFloat(value.toFloat(), NumberFormat::Notation::plain);
    default:
        return value.toString();
    }
}

}  // namespace l10n

const AppLocalizationsDelegate AppLocalizations::delegate;

AppLocalizations::AppLocalizations(std::shared_ptr<const L10nTable> table) : m_table(std::move(table)) {}

QString AppLocalizations::text(L10nKey key) const {
    return m_table->texts[static_cast<int>(key)];
}

QString l10n::fillPlaceholders(QStringView pattern, std::span<const Arg> args) {
    QString out;
    out.reserve(pattern.size() + 32);
    qsizetype pos = 0;
    while (pos < pattern.size()) {
        const qsizetype open = pattern.indexOf(u'{', pos);
        const qsizetype close = open < 0 ? -1 : pattern.indexOf(u'}', open + 1);
        // Without a complete pair of braces left, the rest is copied as it is after the loop.
        if (close < 0) break;
        const QStringView name = pattern.sliced(open + 1, close - open - 1);
        const Arg* arg = nullptr;
        for (const Arg& candidate : args) {
            // The search does not stop at a match, so of two arguments with the same name the last
            // one counts.
            if (candidate.name == name) arg = &candidate;
        }
        out += pattern.sliced(pos, open - pos);
        if (arg) {
            out += arg->value;
            pos = close + 1;
        } else {
            // Only the brace is copied and the scan resumes right behind it, so a placeholder
            // further in is still found: "{a {count}}" with count 5 first looks up "a {count",
            // finds nothing, and ends as "{a 5}".
            out += u'{';
            pos = open + 1;
        }
    }
    out += pattern.sliced(pos);
    return out;
}

QString AppLocalizations::format(L10nKey key, std::initializer_list<l10n::Arg> args) const {
    return l10n::fillPlaceholders(m_table->texts[static_cast<int>(key)],
                                  std::span(args.begin(), args.size()));
}

QString AppLocalizations::localeName() const {
    return m_table->localeName;
}

QList<AppLocale> AppLocalizations::supportedLocales() {
    QList<AppLocale> locales;
    for (int i = 0; i < kTraditionalChinese; ++i) locales << AppLocale(QString::fromLatin1(kLocaleNames[i]));
    // Added by hand because the name has to be split; passed whole, "zh_TW" would become the
    // language code.
    locales << AppLocale(QStringLiteral("zh"), QStringLiteral("TW"));
    return locales;
}

AppLocalizations lookupAppLocalizations(const AppLocale& locale) {
    const int index = localeIndex(locale);
    if (index < 0) {
        throw ArgumentError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                            locale.toString() +
                            QStringLiteral("\". This is likely an issue with the localizations generation tool. "
                                           "Please file an issue with a reproducible sample app and the "
                                           "configuration of the generation tool that was used."));
    }
    return AppLocalizations(tableFor(index));
}

// Must accept the same languages as localeIndex, since callers rely on a true result to mean that
// load() does not throw.
bool AppLocalizationsDelegate::isSupported(const AppLocale& locale) const {
    const QString language = locale.languageCode();
    for (int i = 0; i < kTraditionalChinese; ++i) {
        if (language == QLatin1String(kLocaleNames[i])) return true;
    }
    return false;
}

AppLocalizations AppLocalizationsDelegate::load(const AppLocale& locale) const {
    return lookupAppLocalizations(locale);
}
