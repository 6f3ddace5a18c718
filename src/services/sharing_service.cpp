/*
 * Creates the single service object on the first call.
 */
#include "services/sharing_service.h"

SharingService& SharingService::instance() {
    static SharingService service;
    return service;
}
