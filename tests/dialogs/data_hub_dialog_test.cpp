/*
 * Drives the import and export dialog with real mouse and key events and checks its labels, its
 * buttons and the result it answers with. A typical test fills a DataHubDialogConfig with a
 * made-up report builder, opens it through the fixture, acts on the widgets, and then awaits the
 * task that open() returned. That task ends only when a button answers the dialog or the host
 * dismisses it, so one of the two has to come before the await. The last two tests start from
 * archives on disk instead, so the inspection of a package and the snack bar's refusals are
 * covered as well.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QTest>
#include <QUrl>
#include <QVariantAnimation>

#include <memory>
#include <vector>

#include "dialogs/data_hub_dialog.h"
#include "dialogs/import_preview.h"
#include "exchange/package_archive.h"
#include "l10n/localization_scope.h"
#include "support/async.h"
#include "support/files.h"
#include "support/hold.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

using test_support::await;
using Result = std::optional<DataHubDialogResult>;

// Sets only the groups and the card count. Media, logs, author and package type keep their
// defaults until a test fills them in.
DataPackageReport makeReport(QStringList groups, qint64 cards = 0) {
    DataPackageReport report;
    report.groups = std::move(groups);
    report.cards = cards;
    return report;
}

// Each name serves as both id and title, so a test can compare selectedGroupIds() with the strings
// it passed in. The rows start ticked, with a card count of 0.
QList<DataHubGroupItem> rows(const QStringList& names) {
    QList<DataHubGroupItem> out;
    for (const QString& name : names) out.append({name, name, 0, true});
    return out;
}

// A report builder that answers `report` at once.
DataHubDialogConfig::ReportBuilder answering(DataPackageReport report) {
    // The coroutine never suspends, so its task is already finished when the call returns. That
    // lets tests read the labels directly after open(). The names asked for are ignored: unticking
    // a row brings back the same report, and any change in the labels then comes from the ticked
    // rows.
    return [report](QStringList) -> QCoro::Task<std::optional<DataPackageReport>> { co_return report; };
}

// A report builder whose calls wait until the test releases them, one by one.
struct HeldBuilder {
    // One request from the dialog: the group names it asked about and the gate that keeps its
    // answer back.
    struct Call {
        QStringList names;
        // Held through a pointer so that the gate keeps its address when the vector grows and
        // moves its elements.
        std::unique_ptr<test_support::Hold> hold = std::make_unique<test_support::Hold>();
    };
    // Shared between this object and the closures made by builder(), so the test sees calls that
    // are recorded through the copy stored in the dialog's configuration.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

    DataHubDialogConfig::ReportBuilder builder() const {
        // Captures the shared list and not this object, so the closure stays usable wherever the
        // configuration is copied or moved.
        return [calls = calls](QStringList names) -> QCoro::Task<std::optional<DataPackageReport>> {
            calls->push_back({names});
            // Fetched before the wait, because a later call may reallocate the vector while this
            // one is suspended.
            test_support::Hold* hold = calls->back().hold.get();
            co_await hold->wait();
            // After the wait only the parameter and locals are used. They live in the coroutine's
            // own frame, so a call can still finish when the closure that started it is gone. Ten
            // cards per name make answers easy to tell apart: three names give 30, one gives 10.
            DataPackageReport report = makeReport(names, names.size() * 10);
            co_return report;
        };
    }
    // Calls are numbered from 0 in the order they were made and may be released in any order. The
    // index is not checked, so a test first asserts how many calls there are.
    void release(size_t index) const { (*calls)[index].hold->release(); }
};

class DataHubDialogTest : public WidgetTest {
public:
    // Takes the configuration by value, so a test can alter its own copy and open it again. The
    // dialog is already on the host when this returns, and the task stays pending until it is
    // answered or dismissed.
    QCoro::Task<Result> open(DataHubDialogConfig config) { return DataHubDialog::show(window.get(), std::move(config)); }
    // Looks the dialog up afresh on each call, so after a dismissal and a new open() it finds the
    // new one. Gives null while the host has no panel.
    DataHubDialog* dialog() const { return host->topPanel() ? host->topPanel()->findChild<DataHubDialog*>() : nullptr; }
    void click(QAbstractButton* button) {
        // A fatal assertion leaves only this helper, not the test that called it. It prevents a
        // null button from being dereferenced below, but the test itself goes on.
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }
};

TEST_F(DataHubDialogTest, OnlyTheNewestReportIsShown) {
    HeldBuilder held;
    DataHubDialogConfig config;
    config.reportBuilder = held.builder();
    config.groups = rows({"A", "B", "C"});
    auto result = open(config);
    // Opening alone asks for the first report, covering the rows that start ticked.
    ASSERT_EQ(held.calls->size(), 1u);
    EXPECT_EQ((*held.calls)[0].names, (QStringList{"A", "B", "C"}));
    EXPECT_TRUE(dialog()->isLoading());
    EXPECT_TRUE(dialog()->progress()->isVisible());
    EXPECT_FALSE(dialog()->cardsLabel()->isVisible());
    held.release(0);
    EXPECT_EQ(dialog()->cardsLabel()->text(), QString("Cards: 30"));

    // Each click asks for a new report without waiting for the previous one: call 1 is for B and
    // C, call 2 for C alone. Both are now open at once.
    click(dialog()->rowChecks()[0]);
    click(dialog()->rowChecks()[1]);
    ASSERT_EQ(held.calls->size(), 3u);
    EXPECT_EQ((*held.calls)[2].names, QStringList{"C"});
    // The newest call is answered first, which ends the loading state although call 1 is still
    // waiting.
    held.release(2);
    EXPECT_FALSE(dialog()->isLoading());
    EXPECT_EQ(dialog()->report()->groups, QStringList{"C"});
    held.release(1);  // the older answer arrives last and is dropped
    // Had the late answer been taken, the groups would be B and C and the card label would read
    // 20.
    EXPECT_EQ(dialog()->report()->groups, QStringList{"C"});
    EXPECT_EQ(dialog()->cardsLabel()->text(), QString("Cards: 10"));
    EXPECT_EQ(dialog()->groupsLabel()->text(), QString("Groups: 1 (C)"));
    // The caller's rows are copies: ticking never changes them.
    EXPECT_TRUE(config.groups[0].selected);
    // Dismissing the panel without pressing a button ends the task with an empty result.
    host->dismissTop();
    EXPECT_FALSE(await(std::move(result)));
}

// Ticked rows narrow the summary to themselves. With no row ticked the summary falls back to the
// whole report, while the export buttons go off because nothing is chosen.
TEST_F(DataHubDialogTest, UntickingEveryRowDisablesExportAndCountsEverything) {
    DataPackageReport report = makeReport({"A", "B"}, 5);
    report.logCount = 7;
    // The per-group counts add up to logCount, 3 + 4 = 7, so the narrowed and the full figure can
    // be told apart below.
    report.groupLogCounts = {{"A", 3}, {"B", 4}};
    DataHubDialogConfig config;
    config.reportBuilder = answering(report);
    config.groups = rows({"A", "B"});
    auto result = open(config);
    EXPECT_TRUE(dialog()->csvButton()->isEnabled());
    EXPECT_TRUE(dialog()->packageButton()->isEnabled());
    click(dialog()->rowChecks()[1]);
    // The builder still reports both A and B here, so this text must come from the ticked rows and
    // not from the report.
    EXPECT_EQ(dialog()->groupsLabel()->text(), QString("Groups: 1 (A)"));
    EXPECT_EQ(dialog()->logsLabel()->text(), QString("Cardsrecord: 3"));
    click(dialog()->rowChecks()[0]);
    EXPECT_FALSE(dialog()->csvButton()->isEnabled());
    EXPECT_FALSE(dialog()->packageButton()->isEnabled());
    EXPECT_EQ(dialog()->groupsLabel()->text(), QString("Groups: 2 (A, B)"));
    EXPECT_EQ(dialog()->logsLabel()->text(), QString("Cardsrecord: 7"));
    // A click on a row's name ticks it too.
    QWidget* label = dialog()->groupList()->widget()->findChildren<AutoTooltipText*>("label")[1];
    // Both rows are unticked by now, so a click on the second label leaves B as the only
    // selection.
    QTest::mouseClick(label, Qt::LeftButton, {}, label->rect().center());
    EXPECT_EQ(dialog()->selectedGroupIds(), QStringList{"B"});
    EXPECT_TRUE(dialog()->rowChecks()[1]->isChecked());
    host->dismissTop();
    EXPECT_FALSE(await(std::move(result)));
}

// A snapshot has no groups to choose from, so the rule that an empty selection disables the export
// does not apply to it. CSV stays disabled, as a snapshot leaves only as a package.
TEST_F(DataHubDialogTest, SnapshotExportHasNoRowsAndIsReadyAtOnce) {
    DataHubDialogConfig config;
    config.reportBuilder = answering(makeReport({"A"}, 3));
    config.exportTarget = DataHubExportTarget::snapshot;
    config.author = QStringLiteral("Ann");
    auto result = open(config);
    EXPECT_EQ(dialog()->typeLabel()->text(), QString("Type: Snapshot (QBS)"));
    EXPECT_FALSE(dialog()->groupList());
    EXPECT_EQ(dialog()->findChild<QLabel*>("snapshotIncludesAll")->text(),
              QString("Snapshot (QBS) includes all cards, logs, and media files."));
    EXPECT_EQ(dialog()->findChild<QLabel*>("snapshotWarning")->text(),
              QString("❗ Warning: Importing will overwrite all existing data. This cannot be undone."));
    EXPECT_FALSE(dialog()->csvButton()->isEnabled());
    EXPECT_EQ(dialog()->packageButton()->text(), QString("Export snapshot (qbs)"));
    EXPECT_TRUE(dialog()->packageButton()->isEnabled());
    // The editable fields are numbered 0 for language, 1 for source and 2 for description. This
    // text comes back as the description in the result.
    dialog()->field(2)->setText(QStringLiteral("my notes"));
    click(dialog()->packageButton());
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    // The group list is empty for a snapshot, and the author given in the configuration is not
    // part of the result.
    EXPECT_EQ(*chosen, (DataHubDialogResult{DataHubAction::exportQbs, {}, "", "", "my notes", false, false}));
}

// The import button follows the acknowledgement box in both directions, and the text beside the
// box toggles it just as the box does.
TEST_F(DataHubDialogTest, SnapshotImportWaitsForTheAcknowledgement) {
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.isSnapshotImport = true;
    config.reportBuilder = answering(makeReport({"A"}, 3));
    auto result = open(config);
    EXPECT_FALSE(dialog()->groupList());
    EXPECT_FALSE(dialog()->findChild<QLabel*>("noGroups"));
    EXPECT_EQ(dialog()->importButton()->text(), QString("Import snapshot (qbs)"));
    EXPECT_EQ(dialog()->findChild<QLabel*>("warningTitle")->text(), QString("Warning!"));
    EXPECT_FALSE(dialog()->importButton()->isEnabled());
    click(dialog()->acknowledgeBox());
    EXPECT_TRUE(dialog()->importButton()->isEnabled());
    click(dialog()->acknowledgeBox());
    EXPECT_FALSE(dialog()->importButton()->isEnabled());
    QWidget* text = dialog()->findChild<QLabel*>("acknowledgeText");
    // The box was unticked just before, so this click on the text has to tick it again for the
    // button to come on.
    QTest::mouseClick(text, Qt::LeftButton, {}, text->rect().center());
    ASSERT_TRUE(dialog()->importButton()->isEnabled());
    click(dialog()->importButton());
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->action, DataHubAction::importConfirm);
}

TEST_F(DataHubDialogTest, SpaceTicksTheSnapshotAcknowledgementAndEnterThenImports) {
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.isSnapshotImport = true;
    config.reportBuilder = answering(makeReport({"A"}, 3));
    auto result = open(config);
    QCheckBox* box = dialog()->acknowledgeBox();
    ASSERT_TRUE(box);
    // Keys go to the box as they would after tabbing to it. The focus is asserted next, since the
    // key checks mean little without it.
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(box->hasFocus());
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(dialog()->importButton()->isEnabled());
    // Enter does not flip the box back: it answers the dialog with its default button.
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(box->isChecked());
    // No button is clicked in this test, so the await can only finish because Enter answered the
    // dialog.
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->action, DataHubAction::importConfirm);
}

// Measures contrast on rendered pixels, for an empty and a ticked box in each theme, so it depends
// on what the style really paints and not only on the palette.
TEST_F(DataHubDialogTest, TheSnapshotTickBoxReadsOnTheWarningInBothThemes) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        window->resize(900, 700);
        DataHubDialogConfig config;
        config.mode = DataHubMode::importData;
        config.isSnapshotImport = true;
        config.reportBuilder = answering(makeReport({"A"}, 3));
        auto result = open(config);
        QCheckBox* box = dialog()->acknowledgeBox();
        ASSERT_TRUE(box);
        box->setFocus(Qt::TabFocusReason);
        // Lets the pending layout and paint events run, so that the grabbed picture shows the
        // present state.
        QCoreApplication::processEvents();
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (bool ticked : {false, true}) {
            box->setChecked(ticked);
            QCoreApplication::processEvents();
            // The box's outline (or fill) stands out from the warning's fill by at least 3:1.
            QStyleOptionButton option;
            // Copies the box's rectangle, state and palette into the option. The style needs them
            // to work out where the indicator lies inside the widget.
            option.initFrom(box);
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QImage image = box->grab().toImage();
            // The indicator's rectangle is in logical pixels while the image is in device pixels,
            // hence the scaling below. With a ratio of 2, logical x 5 is read at image column 10.
            const qreal dpr = image.devicePixelRatio();
            QColor tint = AppTheme::current().error;
            // The warning is painted as the error colour at 8% over the surface. The colour behind
            // the box is rebuilt here in the same way and has to follow any change to that fill.
            tint.setAlphaF(0.08f);
            const QColor behind = AppTheme::over(tint, AppTheme::current().surface);  // the warning's fill
            // Keeps the strongest contrast along one horizontal line through the middle of the
            // indicator. For an empty box that line crosses the outline at both sides, for a
            // ticked one it crosses the fill, so one scan serves both cases.
            double best = 0;
            for (int x = indicator.left(); x <= indicator.right(); ++x) {
                const QColor c = image.pixelColor(int(x * dpr), int(indicator.center().y() * dpr));
                best = std::max(best, AppTheme::contrast(c, behind));
            }
            EXPECT_GE(best, AppTheme::kLargeContrast) << theme.toStdString() << " ticked " << ticked;
            saveScreenshot(window.get(),
                           QStringLiteral("snapshot_warning_%1_%2").arg(theme, ticked ? "ticked" : "empty"));
        }
        host->dismissTop();
        EXPECT_FALSE(await(std::move(result)));
        // Deletes the dismissed dialog now, so the next theme starts without the old one.
        flushDeletes();
    }
}

// With both export buttons switched off, the import button is the only way to answer, and it still
// depends on having a row ticked.
TEST_F(DataHubDialogTest, AnkiPreviewWithoutButtonsStillConfirms) {
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.showCsvButton = false;
    config.showPackageButton = false;
    config.groups = rows({"Spanish"});
    config.author = QStringLiteral("quibbet");
    config.reportBuilder = answering(makeReport({"Spanish"}, 1));
    auto result = open(config);
    EXPECT_FALSE(dialog()->csvButton());
    EXPECT_FALSE(dialog()->packageButton());
    EXPECT_EQ(dialog()->importButton()->text(), QString("Confirm Import"));
    EXPECT_TRUE(dialog()->descriptionBox());
    // No description was configured, so there is no read-only text although the box itself exists.
    EXPECT_FALSE(dialog()->readOnlyText(2));
    click(dialog()->rowChecks()[0]);
    EXPECT_FALSE(dialog()->importButton()->isEnabled());
    // Ticking the row again brings the import button back. Without this the click below would hit
    // a disabled button and the await would have no answer.
    click(dialog()->rowChecks()[0]);
    click(dialog()->importButton());
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (DataHubDialogResult{DataHubAction::importConfirm, {"Spanish"}, "", "", "", false, false}));
}

// Covers the shortened group list and the size units. Up to three names are written out, and from
// the fourth on the rest become an ellipsis while the count stays exact.
TEST_F(DataHubDialogTest, SummaryTexts) {
    EXPECT_EQ(DataHubDialog::groupsText({}), QString("0"));
    EXPECT_EQ(DataHubDialog::groupsText({"A", "B", "C"}), QString("3 (A, B, C)"));
    EXPECT_EQ(DataHubDialog::groupsText({"A", "B", "C", "D", "E", "F"}), QString("6 (A, B, C...)"));

    // The unit is chosen from the byte count before rounding. 1,048,575 bytes is one short of 1024
    // * 1024, so it stays in KB, and 1023.999 rounds to 1024.0. One byte more gives 1.0 MB, and
    // 1023 is still plain bytes.
    const QList<QPair<qint64, QString>> sizes = {
        {1'048'575, "Media: 1 (1024.0 KB)"}, {1'048'576, "Media: 1 (1.0 MB)"}, {1023, "Media: 1 (1023 B)"}};
    for (const auto& [bytes, text] : sizes) {
        DataPackageReport report = makeReport({"A", "B", "C", "D", "E", "F"});
        report.mediaCount = 1;
        report.mediaBytes = bytes;
        DataHubDialogConfig config;
        config.reportBuilder = answering(report);
        config.groups = rows({"A", "B", "C", "D", "E", "F"});
        // Only A and B start ticked, so the label first counts two groups. Unticking both makes it
        // fall back to the report's six.
        for (auto& row : config.groups) row.selected = false;
        config.groups[0].selected = config.groups[1].selected = true;
        auto result = open(config);
        EXPECT_EQ(dialog()->mediaLabel()->text(), text);
        EXPECT_EQ(dialog()->groupsLabel()->text(), QString("Groups: 2 (A, B)"));
        click(dialog()->rowChecks()[0]);
        click(dialog()->rowChecks()[1]);
        EXPECT_EQ(dialog()->groupsLabel()->text(), QString("Groups: 6 (A, B, C...)"));
        EXPECT_EQ(dialog()->typeLabel()->text(), QString("Type: ZIP"));
        host->dismissTop();
        await(std::move(result));
    }
}

// Texts from a package may hold markup. They have to appear literally, and only well-formed web
// addresses may become links.
TEST_F(DataHubDialogTest, PackageTextsArePlainAndOnlyWebAddressesLink) {
    QList<QUrl> opened;
    // The replacement opener records addresses instead of starting a browser. It refers to a local
    // list, so it has to be taken out again before the test returns.
    setUrlOpenerForTesting([&opened](const QUrl& url) {
        opened.append(url);
        return true;
    });
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.author = QStringLiteral("<b>Ann</b>");
    config.description = QStringLiteral("Read www.example.org/deck now <img src=x> http://[broken javascript:alert(1)");
    config.source = QStringLiteral("https://example.com/a?b=\"c\"");
    config.groups = {{"<i>x</i>", "<i>x</i>", 2, true}};
    config.reportBuilder = answering(makeReport({"<i>x</i>"}));
    auto result = open(config);
    DataHubLinkText* description = dialog()->readOnlyText(2);
    ASSERT_TRUE(description);
    EXPECT_FALSE(dialog()->readOnlyText(0));  // no language given: no row
    // Of the three candidates only the www address survives, and it gains an https scheme. The
    // broken bracket address and the javascript one stay plain text.
    EXPECT_EQ(description->linkTargets(), QStringList{"https://www.example.org/deck"});
    const QString html = description->text();
    EXPECT_TRUE(html.contains("&lt;img src=x&gt;"));
    EXPECT_FALSE(html.contains("<img"));
    EXPECT_TRUE(html.contains("text-decoration: underline"));
    // Quotes have no place in an address: no link, and the text stays escaped.
    EXPECT_TRUE(dialog()->readOnlyText(1)->linkTargets().isEmpty());
    EXPECT_TRUE(dialog()->readOnlyText(1)->text().contains("&quot;c&quot;"));
    EXPECT_EQ(dialog()->findChild<AutoTooltipText*>("author")->text(), QString("<b>Ann</b>"));

    // Link targets name a piece of the split text by index. Piece 0 is the plain word before the
    // address and piece 1 the address itself, so of these two activations only the first opens
    // something.
    emit description->linkActivated(QStringLiteral("#1"));
    emit description->linkActivated(QStringLiteral("#0"));  // plain text: nothing opens
    QTRY_COMPARE(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl("https://www.example.org/deck"));
    // Removes the closure while the list it refers to still exists.
    setUrlOpenerForTesting({});
    host->dismissTop();
    await(std::move(result));
}

// Tests the text widget alone, without a dialog. The 2 is the number of lines the text may take.
TEST_F(DataHubDialogTest, LongReadOnlyTextIsCutWithAnEllipsis) {
    QString text;
    for (int i = 0; i < 40; ++i) text += QStringLiteral("word%1 ").arg(i);
    text += QStringLiteral("www.example.org/at/the/end");
    DataHubLinkText label(text, 2);
    label.resize(200, 100);
    const QString cut = label.richTextFor(200);
    // The ellipsis stands inside the last span, so the shortened text is still closed markup.
    EXPECT_TRUE(cut.endsWith(QStringLiteral("…</span>"))) << cut.toStdString();
    EXPECT_FALSE(cut.contains(QStringLiteral("word39")));
    EXPECT_FALSE(label.toolTip().isEmpty());
    // Two lines of text, with 2 pixels of slack for rounding and margins.
    EXPECT_LE(label.heightForWidth(200), 2 * label.fontMetrics().lineSpacing() + 2);
    // At this width everything fits on the permitted lines, so nothing is cut. The forty words
    // form piece 0, which makes the address piece 1.
    const QString whole = label.richTextFor(100000);
    EXPECT_FALSE(whole.contains(QStringLiteral("…")));
    EXPECT_TRUE(whole.contains(QStringLiteral("href=\"#1\"")));
}

// A report that fails, is slow or arrives too late must not block the import, since the button
// depends on the ticked row and not on the report.
TEST_F(DataHubDialogTest, FailingSlowAndLateReports) {
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.groups = rows({"A"});
    config.reportBuilder = [](QStringList) -> QCoro::Task<std::optional<DataPackageReport>> {
        throw std::runtime_error("disk gone");
        // Never reached, but it makes the lambda a coroutine. The exception therefore travels
        // inside the task and surfaces where the dialog awaits it, not at the call itself.
        co_return std::nullopt;
    };
    auto result = open(config);
    QTRY_VERIFY(!dialog()->isLoading());
    EXPECT_FALSE(dialog()->report());
    // With no report the labels fall back to a neutral type and zero counts instead of staying
    // empty.
    EXPECT_EQ(dialog()->typeLabel()->text(), QString("Type: DATA"));
    EXPECT_EQ(dialog()->cardsLabel()->text(), QString("Cards: 0"));
    EXPECT_FALSE(dialog()->progress()->isVisible());
    EXPECT_TRUE(dialog()->importButton()->isEnabled());
    host->dismissTop();
    EXPECT_FALSE(await(std::move(result)));

    HeldBuilder held;
    config.reportBuilder = held.builder();
    result = open(config);
    EXPECT_TRUE(dialog()->isLoading());
    EXPECT_TRUE(dialog()->importButton()->isEnabled());
    host->dismissTop();
    EXPECT_FALSE(await(std::move(result)));
    // Deletes the dismissed dialog for good, so that the release below really meets a dialog that
    // no longer exists.
    flushDeletes();
    held.release(0);  // the dialog is gone: nothing is touched
    EXPECT_EQ(host->dialogCount(), 0);
}

// Runs the same steps once through the package button and once through the CSV button. The texts
// and the selection arrive in both results, while the media choice counts only for the package.
TEST_F(DataHubDialogTest, ResultsCarrySwitchesAndTexts) {
    DataHubDialogConfig config;
    config.groups = rows({"A", "B"});
    config.canIncludeMedia = true;
    config.canIncludeLogs = true;
    config.language = QStringLiteral("es");
    config.reportBuilder = answering(makeReport({"A", "B"}, 2));
    for (const bool csv : {false, true}) {
        auto result = open(config);
        DataHubDialog* d = dialog();
        // In an export the switches are offered but start off, unlike the import preview, where
        // they start on.
        EXPECT_FALSE(d->mediaSwitch()->isChecked());
        EXPECT_FALSE(d->logsSwitch()->isChecked());
        click(d->mediaSwitch());
        EXPECT_EQ(d->field(0)->text(), QString("es"));
        d->field(1)->setText(QStringLiteral("book"));
        // Unticks A, which leaves B as the selected group in both rounds.
        click(d->rowChecks()[0]);
        click(csv ? d->csvButton() : d->packageButton());
        const Result chosen = await(std::move(result));
        ASSERT_TRUE(chosen);
        if (csv) {
            // The media switch was turned on here too, yet a CSV result reports it as off.
            EXPECT_EQ(*chosen, (DataHubDialogResult{DataHubAction::exportCsv, {"B"}, "es", "book", "", false, false}));
        } else {
            EXPECT_EQ(*chosen, (DataHubDialogResult{DataHubAction::exportZip, {"B"}, "es", "book", "", true, false}));
        }
    }
    // A CSV-only export has no description box.
    config.showPackageButton = false;
    auto result = open(config);
    EXPECT_FALSE(dialog()->descriptionBox());
    host->dismissTop();
    await(std::move(result));
}

// The panel is at most 400 wide and takes at most nine tenths of the window's height, with 800 as
// the upper limit. Sixty rows are enough to run into the height limit.
TEST_F(DataHubDialogTest, FrameKeepsItsLimits) {
    QStringList names;
    for (int i = 0; i < 60; ++i) names << QStringLiteral("Group %1").arg(i);
    DataHubDialogConfig config;
    config.groups = rows(names);
    config.reportBuilder = answering(makeReport(names));
    auto result = open(config);
    QWidget* panel = host->topPanel();
    EXPECT_LE(panel->width(), 400);
    // The window is 720 high here, so the panel ends at 648.
    EXPECT_EQ(panel->height(), int(0.9 * 720));
    EXPECT_EQ(dialog()->groupList()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(dialog()->heightAnimation()->duration(), 200);
    host->dismissTop();
    await(std::move(result));

    // Content that grows is followed in an animation.
    config.groups = rows({"A"});
    result = open(config);
    QTest::qWait(50);
    const int small = host->topPanel()->height();
    QFont font = dialog()->font();
    // A larger font makes the content taller while the dialog is open, which is what has to start
    // the height animation.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    dialog()->setFont(font);
    // Running has to be seen first. The animation is also stopped before it starts, so waiting for
    // Stopped alone could succeed at once and compare the old height.
    QTRY_COMPARE(dialog()->heightAnimation()->state(), QAbstractAnimation::Running);
    QTRY_COMPARE(dialog()->heightAnimation()->state(), QAbstractAnimation::Stopped);
    EXPECT_GT(host->topPanel()->height(), small);
    host->dismissTop();
    await(std::move(result));

    // On a tall window the panel stops at 800.
    config.groups = rows(names);
    // Nine tenths of 1200 would be 1080, so here the fixed limit decides.
    window->resize(1400, 1200);
    result = open(config);
    EXPECT_EQ(host->topPanel()->height(), 800);
    host->dismissTop();
    await(std::move(result));
}

// The callers' configurations, as the import preview and the export menus build them.
struct Look {
    // Becomes part of the screenshot's file name and of the trace printed with a failure.
    const char* name;
    bool dark;
    QSize size;
    const char* locale;
    bool rightToLeft;
};

// Opens six caller configurations in four looks, 24 pictures in all, and checks the panel's limits
// in each of them.
TEST_F(DataHubDialogTest, Screenshots) {
    DataPackageReport report = makeReport({"Spanish vocabulary", "A group with a very long name that cannot fit in one line",
                                           "Default", "Verbs"},
                                          1234);
    report.packageType = DataPackageType::zip;
    report.mediaCount = 12;
    report.mediaBytes = 3'400'000;
    report.logCount = 5678;
    report.author = QStringLiteral("Ann Example");
    report.language = QStringLiteral("es");
    report.source = QStringLiteral("Evening class");
    report.description = QStringLiteral("Words from the course book. More at www.example.org/spanish and "
                                        "https://example.com/notes for the grammar tables and the audio.");
    // The card counts add up to the 1234 above, and the log counts below to 5678. Two groups have
    // no log entry, which shows rows without history.
    report.groupCardCounts = {{"Spanish vocabulary", 800}, {"A group with a very long name that cannot fit in one line", 300},
                              {"Default", 100}, {"Verbs", 34}};
    report.groupLogCounts = {{"Spanish vocabulary", 4000}, {"Default", 1678}};
    // A copy of the same report, so the snapshot pictures differ from the package ones only
    // through the type.
    DataPackageReport snapshot = report;
    snapshot.packageType = DataPackageType::qbs;
    DataPackageReport anki = makeReport({"Spanish"}, 40);
    anki.packageType = DataPackageType::txt;
    anki.author = QStringLiteral("quibbet");
    anki.groupCardCounts = {{"Spanish", 40}};

    QList<QPair<QString, DataHubDialogConfig>> callers;
    DataHubDialogConfig exportGroups;
    exportGroups.groups = importPreviewRows(report);
    exportGroups.author = report.author;
    exportGroups.canIncludeMedia = exportGroups.canIncludeLogs = true;
    exportGroups.reportBuilder = answering(report);
    callers.append({"export_groups", exportGroups});
    DataHubDialogConfig exportSnapshot;
    exportSnapshot.exportTarget = DataHubExportTarget::snapshot;
    exportSnapshot.author = report.author;
    exportSnapshot.reportBuilder = answering(snapshot);
    callers.append({"export_snapshot", exportSnapshot});
    callers.append({"import_package", importPreviewConfig(report, ImportPreviewCaller::groupPanel)});
    callers.append({"import_snapshot", importPreviewConfig(snapshot, ImportPreviewCaller::groupPanel)});
    callers.append({"import_cloud_backup", importPreviewConfig(snapshot, ImportPreviewCaller::cloudBackup)});
    callers.append({"import_anki", importPreviewConfig(anki, ImportPreviewCaller::groupPanel)});

    // No Arabic catalogue exists: the right-to-left look is shown with the English texts.
    const Look looks[] = {
        {"light_wide", false, {1280, 900}, "en", false},
        {"dark_420", true, {420, 760}, "en", false},
        {"ja_420", false, {420, 760}, "ja", false},
        {"rtl_dark_wide", true, {1280, 900}, "en", true},
    };
    // Locale and layout direction belong to the whole process. The locale is remembered here so
    // that later tests find it as it was.
    const QString before = LocalizationScope::instance().localeSetting();
    for (const Look& look : looks) {
        applyLook(look.dark, look.size, look.locale);
        QApplication::setLayoutDirection(look.rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        for (const auto& [name, config] : callers) {
            SCOPED_TRACE((name + "_" + look.name).toStdString());
            auto result = open(config);
            // Longer than the 200 ms animation, so the sizes and the picture show the settled
            // panel.
            QTest::qWait(260);  // the height animation
            QWidget* panel = host->topPanel();
            EXPECT_LE(panel->width(), std::min(400, look.size.width()));
            // In the 900 high window nine tenths would be 810, so the limit is 800. In the 760
            // high one it is 684.
            EXPECT_LE(panel->height(), int(std::min(0.9 * look.size.height(), 800.0)));
            saveScreenshot(window.get(), QStringLiteral("data_hub_%1_%2").arg(name, look.name));
            host->dismissTop();
            await(std::move(result));
        }
    }
    // The last look leaves the application right to left, so the direction has to be set back.
    QApplication::setLayoutDirection(Qt::LeftToRight);
    LocalizationScope::instance().setLocaleSetting(before);
}

// Uses the same fixture, but its tests go through showImportPreview() with files on disk, so the
// rows, switches and counts come from a real archive and not from a prepared report.
class ImportPreviewFlowTest : public DataHubDialogTest {};

TEST_F(ImportPreviewFlowTest, PackagePreviewOpensTheHubAndABadFileSaysSo) {
    // The snack bar service is a single shared instance. It is pointed at this test's host and
    // detached at the end, because it outlives that host.
    FloatingSnackBarService::instance().setNavigator(host);
    const QString bad = home.path() + QStringLiteral("/bad.zip");
    test_support::writeAll(bad, "not a zip");
    // A file that cannot be inspected ends the task with an empty result and a message, and no
    // dialog is opened.
    EXPECT_FALSE(await(showImportPreview(window.get(), bad, ImportPreviewCaller::groupPanel)));
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(),
              QString("Unable to inspect package: The file is not a ZIP archive"));
    EXPECT_EQ(host->dialogCount(), 0);

    const QString good = home.path() + QStringLiteral("/good.zip");
    // Three cards, one in A and two in B, plus a sound file. The log file is present but empty, so
    // no switch for logs is offered.
    package_archive::write(good, {{"quibbet.csv", {}, "front,back,group\nq1,a,A\nq2,a,B\nq3,a,B\n"},
                                  {"cardsrecord.csv", {}, ""},
                                  {"media/s.mp3", {}, "123"}});
    auto result = showImportPreview(window.get(), good, ImportPreviewCaller::groupPanel);
    // The package is inspected before the dialog opens, so the test has to wait for it. The next
    // line relies on the pointer being there.
    QTRY_VERIFY(dialog());
    QTRY_VERIFY(!dialog()->isLoading());
    EXPECT_EQ(dialog()->groups(), (QList<DataHubGroupItem>{{"A", "A", 1, true}, {"B", "B", 2, true}}));
    EXPECT_TRUE(dialog()->mediaSwitch());  // a package holding only a sound offers its media
    EXPECT_FALSE(dialog()->logsSwitch());
    EXPECT_EQ(dialog()->cardsLabel()->text(), QString("Cards: 3"));
    click(dialog()->rowChecks()[0]);
    // Unticking A leaves the two cards of B. The new count is waited for, as it need not be there
    // when the click returns.
    QTRY_COMPARE(dialog()->cardsLabel()->text(), QString("Cards: 2"));
    click(dialog()->importButton());
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->selectedGroups, QStringList{"B"});
    // Nobody touched the media switch, so its starting state is what reaches the result.
    EXPECT_TRUE(chosen->includeMedia);
    FloatingSnackBarService::instance().setNavigator(nullptr);
}

// A package that brings pictures and history starts with both switches on, and Confirm takes
// them along; an archive refused at preview says why. Both as the user sees them.
TEST_F(ImportPreviewFlowTest, MediaAndLogsStartOnAndRefusalsSayWhy) {
    FloatingSnackBarService::instance().setNavigator(host);
    window->resize(1000, 760);
    const QString hostile = home.path() + QStringLiteral("/outside.zip");
    // The second entry's name climbs out of the target folder. The whole package is refused
    // because of it, although its card list is readable, and the message names the entry.
    package_archive::write(hostile, {{"quibbet.csv", {}, "front,back\nq,a\n"}, {"../evil", {}, "x"}});
    EXPECT_FALSE(await(showImportPreview(window.get(), hostile, ImportPreviewCaller::groupPanel)));
    EXPECT_EQ(
        FloatingSnackBarService::instance().currentMessage(),
        QString("Unable to inspect package: The archive entry \"../evil\" leads outside the archive (..)"));
    QTest::qWait(300);  // the snack bar's entrance
    saveScreenshot(window.get(), QStringLiteral("import_preview_refused_with_reason"));

    const QString package = home.path() + QStringLiteral("/spanish.zip");
    // Two cards with one review record each, tied together by card_id. The first card refers to
    // a.png, which lies in the archive under media/. This gives both switches something to offer
    // and makes the log count 2.
    package_archive::write(
        package,
        {{"quibbet.csv",
          {},
          "front,back,group,card_id\n"
          "hola,[media:image:a.png] hello,Spanish,0123456789abcdef0123456789abcd01\n"
          "adios,bye,Spanish,0123456789abcdef0123456789abcd02\n"},
         {"cardsrecord.csv",
          {},
          "id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n"
          "fedcba9876543210fedcba9876543201,0123456789abcdef0123456789abcd01,2,1700000000000,0,1,5,1,1\n"
          "fedcba9876543210fedcba9876543202,0123456789abcdef0123456789abcd02,3,1700000100000,1,3,4,0,2\n"},
         {"media/a.png", {}, QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(4000, 'p')},
         {"quibbetmeta.md", {}, "# type: zip\n# author: Ann\n# description: Greetings with pictures\n"}});
    auto result = showImportPreview(window.get(), package, ImportPreviewCaller::groupPanel);
    QTRY_VERIFY(dialog());
    QTRY_VERIFY(!dialog()->isLoading());
    ASSERT_TRUE(dialog()->mediaSwitch() && dialog()->logsSwitch());
    EXPECT_TRUE(dialog()->mediaSwitch()->isChecked());
    EXPECT_TRUE(dialog()->logsSwitch()->isChecked());
    EXPECT_EQ(dialog()->logsLabel()->text(), QString("Cardsrecord: 2"));
    QTest::qWait(260);  // the height animation
    saveScreenshot(window.get(), QStringLiteral("import_preview_media_and_logs_on"));
    click(dialog()->importButton());
    const Result chosen = await(std::move(result));
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->includeMedia);
    EXPECT_TRUE(chosen->includeLogs);

    // The user may still leave them out.
    result = showImportPreview(window.get(), package, ImportPreviewCaller::groupPanel);
    // The check for a dialog comes first, so isLoading() is not called on null while the package
    // is still being inspected.
    QTRY_VERIFY(dialog() && !dialog()->isLoading());
    // Both switches start on, so one click each turns them off, and the result has to say so
    // although the package holds both.
    click(dialog()->mediaSwitch());
    click(dialog()->logsSwitch());
    click(dialog()->importButton());
    const Result without = await(std::move(result));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->includeMedia);
    EXPECT_FALSE(without->includeLogs);
    FloatingSnackBarService::instance().setNavigator(nullptr);
}

}  // namespace
