#pragma once

#include <QCoreApplication>
#include <QTest>

#include "dialogs/card_conflict_dialog.h"
#include "dialogs/data_hub_dialog.h"
#include "exchange/text_service.h"
#include "screens/group_management_screen.h"
#include "storage/app_path_provider.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/manual_timers.h"
#include "sync/sync_service.h"
#include "widgets/action_square_button.h"
#include "widgets/popup_menu.h"

// The group panel in a shown window with its data menu, file dialogs answered by the test and
// the sync requests recorded.
// Records the sync requests and whether the lock was free when each came.
class RecordingSync : public SyncService {
public:
    struct Request {
        SyncReason reason;
        bool force;
        TaskLockState lockAtRequest;
    };
    QList<Request> requests;
    // Runs the requested sync for real instead of only recording it.
    bool runs = false;
    QCoro::Task<bool> requestSync(SyncReason reason, bool force) override {
        requests.append({reason, force, lockState()});
        if (runs) co_return co_await SyncService::requestSync(reason, force);
        co_return true;
    }
};

class DataMenuTest : public CardsWidgetTest {
public:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        SyncService::setInstanceForTesting(&sync);
        dialogs.onCall = [this] {
            lockInDialog = sync.lockState();
            buttonEnabledInDialog = panel && panel->dataButton()->isEnabled();
        };
        show();
    }
    void TearDown() override {
        panel = nullptr;
        CardsWidgetTest::TearDown();
        SyncService::setInstanceForTesting(nullptr);
    }

    void show() {
        panel = new GroupManagementPanel({.isWide = true});
        window->setCentralWidget(panel);
        QCoreApplication::processEvents();
    }
    void choose(const QString& value) {
        PopupMenu* menu = panel->openDataMenu();
        ASSERT_TRUE(menu->choose(value)) << value.toStdString();
    }
    DataHubDialog* hub() const {
        QWidget* top = host->topPanel();
        return top ? top->findChild<DataHubDialog*>() : nullptr;
    }
    // The open data hub once its summary is in.
    DataHubDialog* waitHub() {
        DataHubDialog* dialog = nullptr;
        EXPECT_TRUE(waitFor([&] { return (dialog = hub()) && !dialog->isLoading(); }));
        return dialog;
    }
    static bool idle() { return SyncService::instance().lockState() == TaskLockState::idle; }
    void waitIdle() {
        ASSERT_TRUE(waitFor(idle));
        QCoreApplication::processEvents();
    }
    QString write(const QString& name, const QByteArray& content) const {
        const QString path = home.path() + QLatin1Char('/') + name;
        test_support::writeAll(path, content);
        return path;
    }
    static QString exportsDir() { return AppPathProvider::instance().rootDirectory() + QStringLiteral("/exports"); }
    void answerConflict(ImportConflictStrategy strategy) {
        QWidget* row = nullptr;
        ASSERT_TRUE(waitFor([&] {
            QWidget* top = host->topPanel();
            return top && (row = top->findChild<QWidget*>(importConflictStrategyText(strategy)));
        }));
        QTest::mouseClick(row, Qt::LeftButton);
    }
    // The CSV of `fresh` new cards and the fronts of `dupes` cards already in "Words".
    QString csvWithDuplicates(int fresh, const QStringList& dupes) {
        QByteArray csv = "front,back,group\n";
        for (int i = 0; i < fresh; ++i) csv += "new " + QByteArray::number(i) + ",b,Words\n";
        for (const QString& front : dupes) csv += front.toUtf8() + ",b,Words\n";
        return write(QStringLiteral("cards.csv"), csv);
    }

    // A CSV import of `fresh` new cards and one duplicate, confirmed, up to the duplicate question.
    void importUntilDuplicateQuestion(int fresh) {
        storeCard("dup", "old");
        dialogs.answer(csvWithDuplicates(fresh, {"dup"}));
        choose(QStringLiteral("import_csv"));
        DataHubDialog* preview = waitHub();
        ASSERT_TRUE(preview);
        QTest::mouseClick(preview->importButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] {
            QWidget* top = host->topPanel();
            return top && top->findChild<ConflictDialog*>();
        }));
    }

    ManualTimers timers;
    RecordingSync sync;
    FakeFileDialogs dialogs;
    GroupManagementPanel* panel = nullptr;
    TaskLockState lockInDialog = TaskLockState::idle;
    bool buttonEnabledInDialog = true;
};

