/*
 * Tests the about dialog and the licences view: what their rows show, where a click leads, and how
 * the licence list filters and unfolds. The fixture opens the database and replaces the URL opener
 * with one that records addresses, so that a click on a link can be checked as text. The lookup
 * helpers search the host's top panel anew on each call, so they follow the dialogs as these open
 * and close. Tests that open several dialogs in turn dismiss one and flush its deferred deletes
 * before opening the next.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPromise>
#include <QTest>

#include "dialogs/about_dialog.h"
#include "l10n/localization_scope.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/tap_row.h"

namespace {

using test_support::await;

class AboutDialogTest : public WidgetTest {
public:
    void SetUp() override {
        WidgetTest::SetUp();
        await(DatabaseService::init(QStringLiteral("00000000")));
        setUrlOpenerForTesting([this](const QUrl& url) {
            opened.append(url.toString());
            return true;
        });
    }
    void TearDown() override {
        // The recording opener captured the fixture, so it is taken out before the fixture goes.
        // The window and its deferred deletes follow, so that its widgets are gone when the
        // database closes.
        setUrlOpenerForTesting({});
        window.reset();
        flushDeletes();
        await(DatabaseService::close());
        WidgetTest::TearDown();
    }

    // Null when no dialog is open or when another one is on top.
    QWidget* about() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<QWidget*>("aboutDialog") : nullptr;
    }
    LicensesView* licenses() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<LicensesView*>() : nullptr;
    }
    // The rows share one object name and are told apart by their aboutRow property. The about
    // dialog must be open when this is called.
    QWidget* row(const QString& name) const {
        for (QWidget* w : about()->findChildren<QWidget*>("aboutTile")) {
            if (w->property("aboutRow").toString() == name) return w;
        }
        return nullptr;
    }
    QString text(const QString& rowName, const char* part) const {
        auto* label = row(rowName)->findChild<AutoTooltipText*>(part);
        return label ? label->text() : QStringLiteral("<none>");
    }
    // A failed assertion in here returns from this helper only; the calling test goes on.
    void openAbout(std::optional<QFuture<QString>> version) {
        await(showQuibbetAboutDialog(window.get(), std::move(version)));
        QCoreApplication::processEvents();
        ASSERT_NE(about(), nullptr);
    }

    QStringList opened;
};

TEST_F(AboutDialogTest, DescriptionFromTheSettingTrimmedOrTheCatalogue) {
    const QString catalogue = QStringLiteral("Scientific flashcards powered by FSRS, MCP, and seamless sync.");
    struct Case {
        std::optional<QString> stored;
        QString shown;
    };
    // The absent case has to come first: each later one writes the setting, and nothing removes it
    // in between. Blank and null values fall back to the catalogue text, while the last case loses
    // its outer spaces but keeps its tags as typed.
    const Case cases[] = {
        {std::nullopt, catalogue},
        {QStringLiteral("   "), catalogue},
        {QString(), catalogue},
        {QStringLiteral("  My <b>own</b> deck  "), QStringLiteral("My <b>own</b> deck")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>").toStdString());
        if (c.stored) await(DatabaseService::setSetting(QStringLiteral("aboutContent"), *c.stored));
        openAbout(std::nullopt);
        EXPECT_EQ(text("app", "subtitle"), c.shown);
        host->dismissTop();
        flushDeletes();
    }
}

TEST_F(AboutDialogTest, VersionArrivesLaterOrNever) {
    QPromise<QString> promise;
    promise.start();
    openAbout(promise.future());
    // The promise has started but holds no result, so this shows that the dialog opens without
    // waiting for the version.
    EXPECT_EQ(text("app", "title"), "quibbet ...");
    promise.addResult(QStringLiteral("0.1.0"));
    promise.finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("app", "title") == "quibbet 0.1.0"; }, 5000));
    host->dismissTop();
    flushDeletes();

    openAbout(std::nullopt);
    // Gives a late change of the title time to show itself before the dots are checked.
    QTest::qWait(50);
    EXPECT_EQ(text("app", "title"), "quibbet ...");

    // A version lookup that gave up leaves the dots.
    host->dismissTop();
    flushDeletes();
    QPromise<QString> cancelled;
    cancelled.start();
    openAbout(cancelled.future());
    // Cancelled before it finishes, the future ends without a result, and the dialog must not try
    // to read one.
    cancelled.future().cancel();
    cancelled.finish();
    QTest::qWait(50);
    EXPECT_EQ(text("app", "title"), "quibbet ...");
}

TEST_F(AboutDialogTest, LinkRowsOpenTheirAddresses) {
    openAbout(std::nullopt);
    for (const char* name : {"contact", "website", "privacy", "terms"}) {
        QTest::mouseClick(row(name), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // The opener appends in click order, so this one comparison checks both the addresses and
    // which row leads to which.
    EXPECT_EQ(opened, (QStringList{"mailto:support@quibbet.app", "https://quibbet.app", "https://quibbet.app/privacy",
                                   "https://quibbet.app/terms"}));
    EXPECT_EQ(text("contact", "subtitle"), "support@quibbet.app");
    EXPECT_EQ(text("terms", "subtitle"), "https://quibbet.app/terms");
    EXPECT_NE(row("website")->findChild<QLabel*>("trailing"), nullptr);
    EXPECT_EQ(row("contact")->findChild<QLabel*>("trailing"), nullptr);
    EXPECT_EQ(row("licenses")->findChild<AutoTooltipText*>("subtitle"), nullptr);
    // The cursor shape tells whether a row can be clicked: the app row only informs, the terms row
    // opens something.
    EXPECT_EQ(row("app")->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(row("terms")->cursor().shape(), Qt::PointingHandCursor);
    // The dialog stays open after a link.
    EXPECT_NE(about(), nullptr);
}

TEST_F(AboutDialogTest, LicencesRowClosesTheAboutDialogFirst) {
    const QString version = await(AuthService::appVersion());
    EXPECT_EQ(version, "0.1.0");
    QPromise<QString> promise;
    promise.start();
    // The result is in place before the dialog opens. The title is still waited for, as the dialog
    // may take it up in a later turn of the event loop.
    promise.addResult(version);
    promise.finish();
    openAbout(promise.future());
    ASSERT_TRUE(QTest::qWaitFor([&] { return text("app", "title") == "quibbet 0.1.0"; }, 5000));
    QTest::mouseClick(row("licenses"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return licenses() != nullptr; }, 5000));
    flushDeletes();
    // One dialog left means that the licences view took the place of the about dialog and was not
    // stacked on it.
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(licenses()->versionLabel()->text(), "0.1.0");
}

TEST_F(AboutDialogTest, EveryLicenceEntryHasItsText) {
    // A made-up version, so that finding it in the first entry proves the argument was used.
    const QList<LicenseEntry> entries = licenseEntries(QStringLiteral("9.9.9"));
    QStringList names;
    for (const LicenseEntry& entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        names.append(entry.name);
        EXPECT_FALSE(entry.license.isEmpty());
        // The length rules out an entry that carries just a name or a short note in place of the
        // licence text.
        EXPECT_GT(entry.text.size(), 150);
    }
    // Stops the test before entries[0] is read from an empty list. The count has to be changed
    // along with the list of components.
    ASSERT_EQ(entries.size(), 9);
    EXPECT_EQ(entries[0].name, "quibbet");
    EXPECT_EQ(entries[0].version, "9.9.9");
    EXPECT_TRUE(entries[0].text.contains("GNU GENERAL PUBLIC LICENSE"));
    for (const LicenseEntry& entry : entries) {
        if (entry.name.startsWith("Qt") || entry.name == "SQLite" || entry.name.startsWith("cmark-gfm")) {
            EXPECT_FALSE(entry.version.isEmpty()) << entry.name.toStdString();
        }
    }
    EXPECT_TRUE(names.contains("QCoro"));
    EXPECT_TRUE(names.contains("MathJax"));
    EXPECT_TRUE(names.contains("Lucide icons"));
    EXPECT_TRUE(names.contains("gumbo"));
}

TEST_F(AboutDialogTest, LicenceViewSearchesAndOpensEntries) {
    await(showQuibbetLicensesDialog(window.get()));
    ASSERT_NE(licenses(), nullptr);
    LicensesView* view = licenses();
    EXPECT_EQ(view->shownEntries().size(), view->entries().size());
    // Neither gumbo nor MathJax has this word in its name, so the match shows that the search
    // looks beyond names.
    view->searchField()->setText(QStringLiteral("apache"));
    QStringList shown;
    for (QWidget* w : view->shownEntries()) shown.append(w->property("name").toString());
    EXPECT_EQ(shown, (QStringList{"gumbo", "MathJax"}));
    view->searchField()->setText(QStringLiteral("no such component"));
    EXPECT_TRUE(view->shownEntries().isEmpty());
    // Brings the full list back, which the lookup of SQLite among the shown entries depends on.
    view->searchField()->clear();

    QWidget* sqlite = nullptr;
    for (QWidget* w : view->shownEntries()) {
        if (w->property("name") == "SQLite") sqlite = w;
    }
    ASSERT_NE(sqlite, nullptr);
    auto* text = sqlite->findChild<QLabel*>("licenseText");
    // isHidden asks for the label's own hidden state, so the answer does not depend on whether its
    // ancestors are on screen.
    EXPECT_TRUE(text->isHidden());
    QTest::mouseClick(sqlite->findChild<TapRow*>(), Qt::LeftButton);
    EXPECT_FALSE(text->isHidden());
    EXPECT_TRUE(text->text().contains("blessing"));
    QTest::mouseClick(sqlite->findChild<TapRow*>(), Qt::LeftButton);
    EXPECT_TRUE(text->isHidden());
}

// Both dialogs are opened anew for each look, so that no widget built under one look is carried
// into the next picture.
TEST_F(AboutDialogTest, Screenshots) {
    const QString version = await(AuthService::appVersion());
    forEachDialogLook([&](const QString& look) {
        QPromise<QString> promise;
        promise.start();
        promise.addResult(version);
        promise.finish();
        openAbout(promise.future());
        QTest::qWait(20);
        saveScreenshot(window.get(), QStringLiteral("about_") + look);
        host->dismissTop();
        flushDeletes();
        await(showQuibbetLicensesDialog(window.get()));
        ASSERT_NE(licenses(), nullptr);
        licenses()->setExpanded(QStringLiteral("QCoro"), true);
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("licenses_") + look);
        host->dismissTop();
        flushDeletes();
    });
}

}  // namespace
