// A group deleted completely while the add screen's editor holds a picture it has just stored:
// the media clean-up that follows keeps the picture, and the card saved afterwards shows it.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "screens/add_import_screen.h"
#include "screens/group_management_screen.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "utils/clock.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/popup_menu.h"
#include "widgets/rounded_button.h"

namespace {

using test_support::await;

constexpr qint64 kTwoDays = 2 * 24 * 3600 * 1000LL;

// Draws a 160x100 red image with a light 80x50 block in the middle (margins of 40 and 25 on each
// side) and returns it encoded as PNG bytes.
QByteArray picture() {
    QImage image(160, 100, QImage::Format_RGB32);
    image.fill(QColor(220, 60, 60));
    QPainter painter(&image);
    painter.fillRect(40, 25, 80, 50, QColor(250, 250, 250));
    // Painting has to end before save() reads the image; otherwise the painter would stay active
    // on it until the function returns.
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return out;
}

// `dir` is filled once in SetUp and the helpers build their paths from it. `screen` only points at
// a widget that is handed to the window, so the fixture must not delete it.
class QuickPasteCleanupTest : public CardsWidgetTest {
protected:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        AppSettings::instance().autoSyncNotifier().setValue(false);
        dir = *await(MediaService::instance().getMediaDirectory());
    }
    void TearDown() override {
        screen = nullptr;
        CardsWidgetTest::TearDown();
    }

    // A media file written two days ago.
    void oldFile(const QString& name) {
        // ASSERT_TRUE leaves only this helper, so after a failed open the test body itself runs
        // on.
        QFile file(dir + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old " + name.toUtf8());
        // The buffered text must reach the disk before the time is set; a write on closing would
        // move the modification time back to now.
        file.flush();
        file.setFileTime(QDateTime::fromMSecsSinceEpoch(Clock::nowMs() - kTwoDays), QFileDevice::FileModificationTime);
    }
    bool present(const QString& name) const { return QFileInfo::exists(dir + u'/' + name); }
    // Null both when no panel is open and when the top panel has no descendant of that name, so a
    // wait can poll it until the dialog appears.
    QWidget* dialog(const char* name) const {
        QWidget* top = host->topPanel();
        return top ? top->findChild<QWidget*>(QLatin1String(name)) : nullptr;
    }

    FakeFileDialogs dialogs;
    AddImportScreen* screen = nullptr;
    QString dir;
};

}  // namespace

// Four files play different parts: old.png is named only by a card of the group to be deleted,
// kept.png by a card elsewhere, stray.png by no card, and the picked picture only by unsaved
// editor text.
TEST_F(QuickPasteCleanupTest, JustInsertedPictureSurvivesAGroupDeletion) {
    storeCard(QStringLiteral("old card [media:image:old.png]"), QStringLiteral("back"), QStringLiteral("Old"));
    storeCard(QStringLiteral("kept [media:image:kept.png]"), QStringLiteral("back"), QStringLiteral("Default"));
    oldFile(QStringLiteral("old.png"));
    oldFile(QStringLiteral("kept.png"));
    oldFile(QStringLiteral("stray.png"));

    window->resize(1024, 720);
    screen = new AddImportScreen;
    window->setCentralWidget(screen);
    QCoreApplication::processEvents();
    ASSERT_TRUE(screen->groupPanel()->row(QStringLiteral("Old")));

    // The user writes a question and picks a picture: stored at once, named in the text.
    const QByteArray bytes = picture();
    const QString pickedPath = QDir(home.path()).filePath(QStringLiteral("flag.png"));
    test_support::writeAll(pickedPath, bytes);
    // The answer is laid down before the menu entry is chosen, because choosing "local" is what
    // asks for a file.
    dialogs.answer(pickedPath);
    FastPasteEditor* editor = screen->editor();
    editor->replaceText(QStringLiteral("Which flag?"));
    QTest::mouseClick(editor->mediaButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    auto* menu = editor->findChild<PopupMenu*>(QStringLiteral("mediaMenu"));
    ASSERT_TRUE(menu);
    menu->choose(QStringLiteral("local"));
    // Re-encoded or not, the picture is one file named in the text.
    ASSERT_TRUE(waitFor([&] { return editor->text().contains(QStringLiteral("[media:image:")); })) << editor->text().toStdString();
    // Takes all the text after the first line break: "Which flag?\n[media:image:x.png]" gives
    // "[media:image:x.png]".
    const QString ref = editor->text().section(u'\n', 1);
    const QString name = *MediaService::fileNameFromRef(ref);
    ASSERT_TRUE(present(name));

    // Before the card is saved, the group "Old" is deleted with its cards.
    QTest::mouseClick(screen->groupPanel()->row(QStringLiteral("Old"))->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return dialog("deleteGroupDialog") != nullptr; }));
    QTest::mouseClick(dialog("deleteGroupDialog")->findChild<QPushButton*>(QStringLiteral("deleteGroupCompletely")), Qt::LeftButton);
    // The clean-up removes the old group's picture and the stray file, nothing else.
    ASSERT_TRUE(waitFor([this] { return !present(QStringLiteral("old.png")); }));
    // The message is awaited as well as the missing old.png, so that the single checks below look
    // at the folder after the clean-up has reported, not halfway through it.
    ASSERT_TRUE(waitFor([] { return message() && message()->startsWith(QStringLiteral("Clean")); })) << message().value_or("").toStdString();
    EXPECT_FALSE(present(QStringLiteral("stray.png")));
    EXPECT_TRUE(present(QStringLiteral("kept.png")));
    EXPECT_TRUE(present(name));
    EXPECT_EQ(editor->text(), QStringLiteral("Which flag?\n") + ref);

    // The card saved now shows the picture.
    editor->setSplitLineIndex(1);
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return !screen->isLoading() && screen->editor(); }));
    std::optional<FlashCard> saved;
    // Deleted cards are skipped; `saved` stays empty when nothing matches, which the assertion
    // below catches before it is dereferenced.
    for (const FlashCard& card : DatabaseService::cardsCache()) {
        if (card.front() == QStringLiteral("Which flag?") && !card.deletedAt()) saved = card;
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->back(), ref);
    auto* view = new CardMarkdownView(saved->back(), std::nullopt, saved->id() + QStringLiteral("_b"));
    window->setCentralWidget(view);
    view->show();
    // The picture may arrive after the view is shown, hence the polling; the size is tested first
    // so that images[0] is not read from an empty list.
    ASSERT_TRUE(waitFor([view] {
        const auto images = view->findChildren<CardImageView*>();
        return images.size() == 1 && images[0]->hasImage();
    }));
    saveScreenshot(window.get(), QStringLiteral("quick_paste_picture_after_cleanup"));
}
