#pragma once

#include <QList>
#include <QMetaType>

// One notification of the inbox.
struct NotificationItem {
    bool isRead = false;

    bool operator==(const NotificationItem&) const = default;
};
