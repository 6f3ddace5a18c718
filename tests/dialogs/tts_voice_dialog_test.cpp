/*
 * Drives the voice picker as a user would, by mouse clicks and search text, and checks which rows
 * show, which one is highlighted and what a choice leaves behind. The fixture opens the dialog
 * over a host window with the database initialised; its helpers read visible rows back through
 * object names and dynamic properties, so tests compare plain string lists. Scans are coroutines
 * held open by a shared PendingScan until the test sets its flag, which lets a test look at the
 * dialog during a scan. The current voice is static state and is cleared before and after each
 * test.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QCoro/QCoroTimer>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "dialogs/tts_voice_dialog.h"
#include "l10n/localization_scope.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/auto_tooltip_text.h"

namespace {

using test_support::await;

// A scan the test ends when it wants.
struct PendingScan {
    bool started = false;
    // Set by the test once result is filled; waitFor copies result only after it sees this flag.
    bool finished = false;
    QList<TtsVoice> result;
};

// The shared pointer is taken by value so that the coroutine frame owns the scan too, even after
// the dialog that asked for it has closed. The flag is polled every 5 ms, so the event loop must
// run after it is set.
QCoro::Task<QList<TtsVoice>> waitFor(std::shared_ptr<PendingScan> scan) {
    scan->started = true;
    while (!scan->finished) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return scan->result;
}

// The languages are out of order, and both forms of no language occur, a null and an empty string.
// The two en voices are not neighbours, so grouping has to collect them.
QList<TtsVoice> sampleVoices() {
    return {
        {QStringLiteral("en-us"), QStringLiteral("English (America)"), QStringLiteral("en"), std::nullopt},
        {QStringLiteral("de"), QStringLiteral("German"), QStringLiteral("de"), QStringLiteral("Karl")},
        {QStringLiteral("x-none"), QStringLiteral("Mystery"), std::nullopt, std::nullopt},
        {QStringLiteral("x-empty"), QStringLiteral("Blank"), QString(), std::nullopt},
        {QStringLiteral("fr"), QStringLiteral("French"), QStringLiteral("fr"), std::nullopt},
        {QStringLiteral("en-gb"), QStringLiteral("British"), QStringLiteral("en"), std::nullopt},
        {QStringLiteral("Z"), QStringLiteral("Upper"), QStringLiteral("Zulu"), std::nullopt},
        {QStringLiteral("amharic"), QStringLiteral("Amharic"), QStringLiteral("am"), std::nullopt},
    };
}

class TtsVoiceDialogTest : public WidgetTest {
public:
    void SetUp() override {
        WidgetTest::SetUp();
        TTSService::currentVoice.reset();
        await(DatabaseService::init(QStringLiteral("00000000")));
    }
    void TearDown() override {
        // The window goes first and pending deletes are run, so the dialog's widgets are destroyed
        // while the database is still open.
        window.reset();
        flushDeletes();
        await(DatabaseService::close());
        TTSService::currentVoice.reset();
        WidgetTest::TearDown();
    }

    // Returns the shown dialog, or null when no panel came up. The change callback copies the
    // current voice and the setting at the moment it is called, so a test can check that both were
    // already updated by then.
    TtsVoiceDialog* open(QList<TtsVoice> voices, std::optional<QString> selected, bool loading = false,
                         TtsVoiceDialog::Refresh refresh = {}) {
        if (!refresh) refresh = []() -> QCoro::Task<QList<TtsVoice>> { co_return QList<TtsVoice>(); };
        showTtsVoiceDialog(window.get(), std::move(voices), std::move(selected), loading, std::move(refresh),
                           [this] {
                               ++changed;
                               changedVoice = TTSService::currentVoice;
                               changedSetting = DatabaseService::getSettingValue(QStringLiteral("ttsVoice"));
                           });
        QCoreApplication::processEvents();
        return dialog();
    }
    TtsVoiceDialog* dialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<TtsVoiceDialog*>() : nullptr;
    }
    // Checks the widget and its direct parent for being hidden, no ancestor further up. The dialog
    // must be open, since its pointer is used directly.
    QList<QWidget*> rows(const char* name) const {
        QList<QWidget*> out;
        for (QWidget* w : dialog()->findChildren<QWidget*>(QLatin1String(name))) {
            if (!w->isHidden() && w->parentWidget() && !w->parentWidget()->isHidden()) out.append(w);
        }
        return out;
    }
    QStringList sectionLabels() const {
        QStringList out;
        for (QWidget* w : rows(TtsVoiceDialog::kSection)) out.append(w->property("label").toString());
        return out;
    }
    QStringList voiceIds() const {
        QStringList out;
        for (QWidget* w : rows(TtsVoiceDialog::kVoiceRow)) out.append(w->property("voiceId").toString());
        return out;
    }
    QWidget* section(const QString& key) const {
        for (QWidget* w : rows(TtsVoiceDialog::kSection)) {
            if (w->property("languageKey").toString() == key) return w;
        }
        return nullptr;
    }
    // ASSERT_NE leaves only this helper, so after a missing section the calling test goes on.
    // Pending deletes run after the click so that widgets on their way out are not found by the
    // next lookup.
    void toggle(const QString& key) {
        QWidget* header = section(key);
        ASSERT_NE(header, nullptr) << key.toStdString();
        QTest::mouseClick(header, Qt::LeftButton);
        WidgetTest::flushDeletes();
    }
    void search(const QString& text) {
        dialog()->searchField()->setText(text);
        WidgetTest::flushDeletes();
    }
    // A selected voice in a collapsed section is not listed, so tests open its section first.
    QStringList highlighted() const {
        QStringList out;
        for (QWidget* w : rows(TtsVoiceDialog::kAutoRow)) {
            if (w->property("selected").toBool()) out.append(QStringLiteral("auto"));
        }
        for (QWidget* w : rows(TtsVoiceDialog::kVoiceRow)) {
            if (w->property("selected").toBool()) out.append(w->property("voiceId").toString());
        }
        return out;
    }
    // Reads the table itself and gives a marker text for a missing row, so that a stored empty
    // text can be told from no entry at all.
    QString storedSetting() {
        return await(DatabaseService::run([](SqliteDatabase& db) {
            SqliteStatement select(db, QStringLiteral("SELECT value FROM settings WHERE key = 'ttsVoice'"));
            return select.step() ? select.text(0) : QStringLiteral("<absent>");
        }));
    }

    // Counts over the whole test, not per dialog: a second choice in the same test makes it 2.
    int changed = 0;
    std::optional<QString> changedVoice;
    std::optional<QVariant> changedSetting;
};

TEST_F(TtsVoiceDialogTest, GroupsByLanguageSortedByLabelWithUnknown) {
    open(sampleVoices(), std::nullopt);
    // Code-unit order: upper case first; "Unknown" sorts by its label.
    EXPECT_EQ(sectionLabels(), (QStringList{"Unknown", "Zulu", "am", "de", "en", "fr"}));
    EXPECT_TRUE(voiceIds().isEmpty()) << "sections start collapsed";
    for (QWidget* header : rows(TtsVoiceDialog::kSection)) {
        // Unknown holds x-none and x-empty, en holds en-us and en-gb; the other four sections have
        // one voice each.
        EXPECT_EQ(header->findChild<QLabel*>("count")->text(),
                  header->property("label") == "Unknown" || header->property("label") == "en" ? "(2)" : "(1)");
    }
    toggle(TtsVoiceDialog::kUnknownLanguage);
    // Both the missing and the empty language, in list order.
    EXPECT_EQ(voiceIds(), (QStringList{"x-none", "x-empty"}));
    toggle("de");
    // Unknown sorts above de, so the visible voices are x-none, x-empty and de. The last is German
    // with its speaker as subtitle; the first has no speaker and so no subtitle widget.
    QWidget* german = rows(TtsVoiceDialog::kVoiceRow).last();
    EXPECT_EQ(german->findChild<AutoTooltipText*>("subtitle")->text(), "Karl");
    EXPECT_EQ(rows(TtsVoiceDialog::kVoiceRow).first()->findChild<AutoTooltipText*>("subtitle"), nullptr);
}

TEST_F(TtsVoiceDialogTest, SearchFiltersAndKeepsOpenedSections) {
    open(sampleVoices(), std::nullopt);
    toggle("en");
    toggle("de");
    struct Case {
        QString query;
        QStringList sections;
    };
    const Case cases[] = {
        // display name, language or id, any case
        {"EN", {"en", "fr"}},  // "English", "British" by language and id, "French" by name
        {"   ", {"Unknown", "Zulu", "am", "de", "en", "fr"}},
        {"nothing-matches", {}},
        {"karl", {}},  // the speaker's name is not searched
        {"zulu", {"Zulu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        search(c.query);
        // The automatic choice is not filtered: it stays even when no section matches.
        EXPECT_EQ(rows(TtsVoiceDialog::kAutoRow).size(), 1);
        EXPECT_EQ(sectionLabels(), c.sections);
    }
    search("EN");
    // Opened sections stay open through the search: their voices show.
    EXPECT_EQ(voiceIds(), (QStringList{"en-us", "en-gb"}));
    search("");
    // Within en the order of the list holds, en-us before en-gb, although the name British would
    // sort before English.
    EXPECT_EQ(voiceIds(), (QStringList{"de", "en-us", "en-gb"}));
    EXPECT_EQ(section("en")->property("expanded").toBool(), true);
    EXPECT_EQ(section("fr")->property("expanded").toBool(), false);
}

TEST_F(TtsVoiceDialogTest, HighlightsTheStoredVoiceOrAuto) {
    // No value and an empty string both mean the automatic choice; the empty string is also what
    // choosing it stores.
    const std::optional<QString> autoForms[] = {std::nullopt, QString()};
    for (const auto& selected : autoForms) {
        open(sampleVoices(), selected);
        toggle("en");
        EXPECT_EQ(highlighted(), QStringList{"auto"});
        host->dismissTop();
        flushDeletes();
    }
    open(sampleVoices(), QStringLiteral("en-gb"));
    toggle("en");
    EXPECT_EQ(highlighted(), QStringList{"en-gb"});
}

TEST_F(TtsVoiceDialogTest, EmptyListScansAtOnceWithProgress) {
    auto scan = std::make_shared<PendingScan>();
    scan->result = {{QStringLiteral("it"), QStringLiteral("Italian"), QStringLiteral("it"), std::nullopt}};
    int scans = 0;
    TtsVoiceDialog* d = open({}, std::nullopt, false, [scan, &scans] {
        ++scans;
        return waitFor(scan);
    });
    // The scan may start from the event loop after open has returned, so its first step is waited
    // for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return scan->started; }, 5000));
    EXPECT_EQ(scans, 1);
    EXPECT_TRUE(d->progressBar()->isVisible());
    EXPECT_TRUE(d->findChild<QLabel*>("voiceEmpty")->isVisible());
    scan->finished = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->isLoading(); }, 5000));
    EXPECT_FALSE(d->progressBar()->isVisible());
    EXPECT_EQ(sectionLabels(), QStringList{"it"});

    // A caller's scan still running scans again too; a list given without one does not.
    host->dismissTop();
    flushDeletes();
    // The second dialog counts from zero. It is given voices, so its refresh must not be called.
    scans = 0;
    open(sampleVoices(), std::nullopt, false, [&scans]() -> QCoro::Task<QList<TtsVoice>> {
        ++scans;
        co_return QList<TtsVoice>();
    });
    flushDeletes();
    EXPECT_EQ(scans, 0);
    EXPECT_FALSE(dialog()->progressBar()->isVisible());
}

TEST_F(TtsVoiceDialogTest, RefreshReplacesTheListAndAScanEndingAfterCloseChangesNothing) {
    auto scan = std::make_shared<PendingScan>();
    TtsVoiceDialog* d = open(sampleVoices(), std::nullopt, false, [scan] { return waitFor(scan); });
    toggle("en");
    QTest::mouseClick(d->refreshButton(), Qt::LeftButton);
    // No waiting here: the click itself must run the coroutine up to its first sleep.
    ASSERT_TRUE(scan->started);
    EXPECT_TRUE(d->progressBar()->isVisible());
    scan->result = {{QStringLiteral("en-au"), QStringLiteral("Australian"), QStringLiteral("en"), std::nullopt}};
    scan->finished = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->isLoading(); }, 5000));
    // The opened section keeps its state through the scan.
    EXPECT_EQ(voiceIds(), QStringList{"en-au"});

    // An empty result shows the empty text.
    auto second = std::make_shared<PendingScan>();
    // The pointer d is stale from the flush below until open returns the next dialog.
    host->dismissTop();
    flushDeletes();
    d = open(sampleVoices(), std::nullopt, false, [second] { return waitFor(second); });
    QTest::mouseClick(d->refreshButton(), Qt::LeftButton);
    second->finished = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->isLoading(); }, 5000));
    EXPECT_TRUE(d->findChild<QLabel*>("voiceEmpty")->isVisible());
    EXPECT_EQ(d->findChild<QLabel*>("voiceEmpty")->text(), "No voices available");

    auto late = std::make_shared<PendingScan>();
    host->dismissTop();
    flushDeletes();
    d = open(sampleVoices(), std::nullopt, false, [late] { return waitFor(late); });
    QTest::mouseClick(d->refreshButton(), Qt::LeftButton);
    // Closed while the scan is pending. The flag is set only afterwards, and 30 ms leaves time for
    // several 5 ms polls, so a scan that still reached for the dialog would do so within the test.
    host->dismissTop();
    flushDeletes();
    late->finished = true;
    QTest::qWait(30);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(changed, 0);
}

TEST_F(TtsVoiceDialogTest, ChoosingStoresTheVoiceAndCloses) {
    open(sampleVoices(), QStringLiteral("en-us"));
    toggle("de");
    QTest::mouseClick(rows(TtsVoiceDialog::kVoiceRow).first(), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(changed, 1);
    // Both hold the choice when the caller is told.
    EXPECT_EQ(changedVoice, QStringLiteral("de"));
    ASSERT_TRUE(changedSetting.has_value());
    EXPECT_EQ(changedSetting->toString(), "de");
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(storedSetting(), "de");

    open(sampleVoices(), QStringLiteral("de"));
    // The automatic choice clears the current voice but stores an empty text, so the settings row
    // stays.
    QTest::mouseClick(rows(TtsVoiceDialog::kAutoRow).first(), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(changed, 2);
    EXPECT_FALSE(changedVoice.has_value());
    EXPECT_FALSE(TTSService::currentVoice.has_value());
    EXPECT_EQ(storedSetting(), "");
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(TtsVoiceDialogTest, AFailedWriteDoesNotStopTheChoice) {
    // With the database closed the setting cannot be stored; the voice must still be set, the
    // caller told and the dialog closed.
    await(DatabaseService::close());
    open(sampleVoices(), std::nullopt);
    toggle("fr");
    QTest::mouseClick(rows(TtsVoiceDialog::kVoiceRow).first(), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(TTSService::currentVoice, QStringLiteral("fr"));
    EXPECT_EQ(dialog(), nullptr);
    // Opened again so that TearDown finds the database open, as after the other tests.
    await(DatabaseService::init(QStringLiteral("00000000")));
}

TEST_F(TtsVoiceDialogTest, LongNamesAreCutWithATooltip) {
    // Too long for a dialog of at most 600 pixels. The tags show that the tooltip text carries the
    // name exactly as written.
    const QString longName = QStringLiteral("<b>Voice</b> ") + QString(300, QLatin1Char('x'));
    open({{QStringLiteral("long"), longName, QStringLiteral("en"), longName}}, std::nullopt);
    toggle("en");
    auto* title = rows(TtsVoiceDialog::kVoiceRow).first()->findChild<AutoTooltipText*>("title");
    EXPECT_TRUE(title->isCut());
    EXPECT_EQ(title->fullTextTooltip(), longName);
    EXPECT_LE(dialog()->width(), 600);
}

TEST_F(TtsVoiceDialogTest, Screenshots) {
    // The body runs for each look and dismisses its dialog at the end, so the next look starts
    // with none open.
    forEachDialogLook([&](const QString& look) {
        open(sampleVoices(), QStringLiteral("en-gb"));
        toggle("en");
        toggle("de");
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("tts_voice_") + look);
        host->dismissTop();
        flushDeletes();
    });
}

}  // namespace
