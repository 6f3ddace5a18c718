#include "services/tts_service.h"

void TTSService::setPiperConfig(std::optional<QString>, std::optional<QString>) {}
