#pragma once

#include <QString>

#include <optional>

// Speech output. So far only what the application shell sets at start-up.
class TTSService {
public:
    TTSService() = delete;

    // The chosen voice id; none = the default voice.
    static inline std::optional<QString> currentVoice;

    // The Piper command and model directory; none leaves a value as it is.
    static void setPiperConfig(std::optional<QString> commandPath, std::optional<QString> modelDir);
};
