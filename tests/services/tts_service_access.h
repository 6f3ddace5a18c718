#pragma once

// The speech service's private probes and playback process that tests drive and watch.
#include <QCoro/QCoroTask>

#include "services/tts_service.h"

class TTSServiceTestAccess {
public:
    static QCoro::Task<void> resolvePiperAvailability() { return TTSService::resolvePiperAvailability(); }
    static QCoro::Task<void> resolveEspeakAvailability() { return TTSService::resolveEspeakAvailability(); }
    static CommandProcess* currentProcess() { return TTSService::s_currentProcess; }
};
