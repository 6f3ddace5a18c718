#include "services/profile_manager.h"

#include <QCoreApplication>
#include <QTimer>

#include <utility>

#include "services/activity_log.h"
#include "services/app_settings_service.h"
#include "services/guest_backup_service.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"

namespace {

const QString kGuestUid = QString::fromLatin1(AppPathProvider::kGuestUid);

// Counts a request from the moment it is made until it has finished, failed or not.
class PendingSwitch {
public:
    explicit PendingSwitch(int& counter) : m_counter(counter) { ++m_counter; }
    ~PendingSwitch() { --m_counter; }
    PendingSwitch(const PendingSwitch&) = delete;
    PendingSwitch& operator=(const PendingSwitch&) = delete;

private:
    int& m_counter;
};

}  // namespace

bool ProfileManager::SwitchQueue::Awaiter::await_ready() noexcept {
    if (queue->m_busy) return false;
    queue->m_busy = true;
    return true;
}

void ProfileManager::SwitchQueue::release() {
    if (m_waiting.empty()) {
        m_busy = false;
        return;
    }
    // The queue passes straight to the next request; it resumes from the event loop so the
    // finishing switch completes first and stacks do not nest.
    const std::coroutine_handle<> next = m_waiting.front();
    m_waiting.pop_front();
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

ProfileManager& ProfileManager::instance() {
    static ProfileManager manager;
    return manager;
}

void ProfileManager::resetForTesting() {
    m_currentUid = kGuestUid;
    m_uidNotifier.setValue(kGuestUid);
    m_guestMergeNotifier.setValue(std::nullopt);
    m_openUnannounced = false;
}

QCoro::Task<void> ProfileManager::init() {
    auto turn = co_await m_queue.acquire();
    co_await GlobalConfigService::instance().init();
    co_await _applyUid(GlobalConfigService::instance().currentUid());
}

QCoro::Task<void> ProfileManager::initWithoutCards() {
    auto turn = co_await m_queue.acquire();
    co_await GlobalConfigService::instance().init();
    co_await _applyUid(GlobalConfigService::instance().currentUid(), false);
    m_openUnannounced = true;
}

QCoro::Task<void> ProfileManager::finishInit() {
    auto turn = co_await m_queue.acquire();
    // A switch in between opened its profile whole and has told the listeners.
    if (!std::exchange(m_openUnannounced, false)) co_return;
    co_await DatabaseService::loadDeferredCards();
    if (DatabaseService::isOpen()) m_openedNotifier.raise();
}

QCoro::Task<void> ProfileManager::_applyUid(QString uid, bool loadCards) {
    m_currentUid = uid;
    m_uidNotifier.setValue(uid);
    if (loadCards) {
        co_await DatabaseService::init(uid);
    } else {
        co_await DatabaseService::openWithoutCards(uid);
    }
    co_await MediaService::instance().init(uid);
    co_await AppSettingsService::init(true, uid);
    // The activity log belongs to one profile: drop the old entries, load the new file.
    co_await CloudLogger::instance().reloadForCurrentProfile();
    if (!loadCards) co_return;
    m_openUnannounced = false;
    m_openedNotifier.raise();
}

bool ProfileManager::isOpen(const QString& uid) const {
    // After a failed open the uid is recorded but nothing is open: asking again must retry.
    return uid == m_currentUid && DatabaseService::isOpen() && DatabaseService::currentUid() == uid;
}

QCoro::Task<void> ProfileManager::switchTo(QString uid) {
    AppPathProvider::requireValidUid(uid);
    PendingSwitch pending(m_pendingSwitches);
    auto turn = co_await m_queue.acquire();
    co_await _switch(uid);
}

QCoro::Task<void> ProfileManager::_switch(QString uid) {
    if (isOpen(uid)) co_return;
    co_await DatabaseService::close();
    MediaService::instance().clearMediaDirCache();
    co_await GlobalConfigService::instance().setCurrentUid(uid);
    co_await _applyUid(uid);
}

QCoro::Task<void> ProfileManager::handleAuthChange(std::optional<QString> uid) {
    const QString target = uid && !uid->isEmpty() ? *uid : kGuestUid;
    // Refused before anything is closed.
    AppPathProvider::requireValidUid(target);
    PendingSwitch pending(m_pendingSwitches);
    // The whole change waits its turn: whether it leaves the guest depends on the switches
    // requested before it.
    auto turn = co_await m_queue.acquire();
    const bool fromGuest = m_currentUid == kGuestUid && target != kGuestUid;
    const int guestCards = fromGuest ? co_await GuestBackupService::countGuestCards() : 0;
    co_await _switch(target);
    if (target != kGuestUid) co_await StorageService::instance().migrateGuestConfigTo(target);
    if (!fromGuest || guestCards < 1) {
        m_guestMergeNotifier.setValue(std::nullopt);
    } else if (GlobalConfigService::instance().getValue(QLatin1String(GlobalConfigService::kGuestBackupNoMorePromptKey)) !=
               QLatin1String("true")) {
        m_guestMergeNotifier.setValue(_buildGuestMergeRequest(guestCards));
    }
}

std::optional<GuestMergeRequest> ProfileManager::_buildGuestMergeRequest(int count) {
    if (count < 1) return std::nullopt;
    return GuestMergeRequest{count};
}

void ProfileManager::declineGuestMerge() { m_guestMergeNotifier.setValue(std::nullopt); }

void ProfileManager::setGuestBackupNoMorePrompt() {
    auto stored = GlobalConfigService::instance().setValue(
        QLatin1String(GlobalConfigService::kGuestBackupNoMorePromptKey), QStringLiteral("true"));
}
