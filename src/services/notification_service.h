#pragma once

#include <QCoro/QCoroTask>
#include <QList>

#include "models/notification_item.h"
#include "utils/value_notifier.h"

// Desktop notifications, study reminders and the notification inbox. One per process. So far
// only what the application shell calls.
class NotificationService {
public:
    static NotificationService& instance();

    // The visible inbox.
    Notifier<QList<NotificationItem>>& inboxNotifier() { return m_inboxNotifier; }

    // Runs once: desktop notifications, the local inbox and its timers, an inbox fetch in the
    // background. Absorbs the failures of these steps.
    QCoro::Task<void> init();

private:
    NotificationService() = default;

    Notifier<QList<NotificationItem>> m_inboxNotifier;
};
