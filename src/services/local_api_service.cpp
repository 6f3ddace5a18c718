/*
 * Hands out the service, which is created on first use and lives until the process exits.
 */
#include "services/local_api_service.h"

#include "utils/navigator_key.h"

LocalApiService& LocalApiService::instance() {
    static LocalApiService* const service = new LocalApiService;
    return *service;
}

void LocalApiService::init() {}

QCoro::Task<bool> LocalApiService::start() { co_return false; }
