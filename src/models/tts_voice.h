#pragma once

#include <QString>
#include <optional>

// One selectable speech voice.
struct TtsVoice {
    QString id;  // what the speech service speaks with; stored in the setting ttsVoice
    QString displayName;
    std::optional<QString> language{};
    std::optional<QString> name{};  // a voice model's name from its metadata
};
