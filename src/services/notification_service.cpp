#include "services/notification_service.h"

NotificationService& NotificationService::instance() {
    static NotificationService* const service = new NotificationService;
    return *service;
}

QCoro::Task<void> NotificationService::init() { co_return; }
