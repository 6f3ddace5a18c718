#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <coroutine>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "utils/value_notifier.h"

// The offer to save the guest profile's cards, made when a user signs in from a guest profile
// that holds cards. Only exists with a count of 1 or more.
struct GuestMergeRequest {
    int guestCardCount = 0;
};

// Holds the pending offer. Requests have no equality: every newly published request is a
// change; emptying an empty notifier is not.
class GuestMergeNotifier : public QObject {
    Q_OBJECT
public:
    const std::optional<GuestMergeRequest>& value() const { return m_value; }
    void setValue(std::optional<GuestMergeRequest> value) {
        if (!value && !m_value) return;
        m_value = value;
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<GuestMergeRequest> m_value;
};

// Which profile is open. Opens the recorded profile at start-up and switches profiles when
// a user signs in or out. Switches run one after another in the order they were asked for,
// so the open profile always ends as the last one requested.
class ProfileManager {
public:
    static ProfileManager& instance();

    Notifier<QString>& uidNotifier() { return m_uidNotifier; }
    // Raised each time a profile has been opened and its settings loaded.
    CounterNotifier& openedNotifier() { return m_openedNotifier; }
    GuestMergeNotifier& guestMergeNotifier() { return m_guestMergeNotifier; }
    const QString& currentUid() const { return m_currentUid; }
    // True while a switch runs or waits for its turn.
    bool isSwitching() const { return m_pendingSwitches > 0; }

    // Opens the profile recorded in the global configuration.
    QCoro::Task<void> init();
    // Start-up's open in two steps, so that the window shows first: the recorded profile
    // without its cards, then (after the first frame) the cards, after which the profile
    // counts as opened.
    QCoro::Task<void> initWithoutCards();
    QCoro::Task<void> finishInit();
    // Closes the open profile and opens uid; nothing happens when uid is already open.
    QCoro::Task<void> switchTo(QString uid);
    // Called by the account service with the signed-in user's id, or nothing after a sign-out.
    QCoro::Task<void> handleAuthChange(std::optional<QString> uid);
    void declineGuestMerge();
    // Never offer the guest-card backup again. Does not wait for the store.
    void setGuestBackupNoMorePrompt();

    void resetForTesting();

private:
    // One switch at a time; the others wait in order. Holding a Turn is holding the queue.
    class SwitchQueue {
    public:
        class Turn {
        public:
            explicit Turn(SwitchQueue* queue) : m_queue(queue) {}
            Turn(Turn&& other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)) {}
            Turn(const Turn&) = delete;
            Turn& operator=(const Turn&) = delete;
            Turn& operator=(Turn&&) = delete;
            ~Turn() {
                if (m_queue) m_queue->release();
            }

        private:
            SwitchQueue* m_queue;
        };

        struct Awaiter {
            SwitchQueue* queue;
            bool await_ready() noexcept;
            void await_suspend(std::coroutine_handle<> handle) { queue->m_waiting.push_back(handle); }
            Turn await_resume() noexcept { return Turn(queue); }
        };

        Awaiter acquire() { return Awaiter{this}; }

    private:
        void release();

        bool m_busy = false;
        std::deque<std::coroutine_handle<>> m_waiting;
    };

    ProfileManager() = default;

    QCoro::Task<void> _applyUid(QString uid, bool loadCards = true);
    // A switch for a caller that holds the queue.
    QCoro::Task<void> _switch(QString uid);
    bool isOpen(const QString& uid) const;
    static std::optional<GuestMergeRequest> _buildGuestMergeRequest(int count);

    Notifier<QString> m_uidNotifier{QStringLiteral("00000000")};
    CounterNotifier m_openedNotifier;
    GuestMergeNotifier m_guestMergeNotifier;
    QString m_currentUid = QStringLiteral("00000000");
    int m_pendingSwitches = 0;
    // Opened without its cards; finishInit reads them and tells the listeners.
    bool m_openUnannounced = false;
    SwitchQueue m_queue;
};
