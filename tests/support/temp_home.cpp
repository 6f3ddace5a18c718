/*
 * Swaps six environment variables for paths under a temporary directory and puts them back on
 * destruction. The constructor saves the old values first, then creates folders and sets the
 * variables, and resets the services last, so that no path remembered from before carries over.
 * The destructor resets them again before restoring; the directory itself goes after its body,
 * when the member is destroyed.
 */
#include "temp_home.h"

#include <QDir>
#include <QFile>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"

namespace {
const char* const kVariables[] = {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

void resetServices() {
    // Process-wide services that cache paths are reset here as they are added.
    GlobalConfigService::instance().resetForTesting();
    AppPathProvider::instance().resetForTesting();
    MediaService::instance().resetForTesting();
}
}  // namespace

TempHome::TempHome() {
    for (const char* name : kVariables) {
        // qgetenv gives an empty array both for an unset variable and for one set to nothing, so
        // this flag tells the destructor whether to set or unset.
        m_wasSet.insert(name, qEnvironmentVariableIsSet(name));
        m_saved.insert(name, qgetenv(name));
    }
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("tmp"));
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("TMPDIR", QFile::encodeName(tempPath()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.local/share")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.cache")));
    // A runtime directory of its own, so that a program started here never meets the user's
    // running copy through its lock and socket.
    root.mkpath(QStringLiteral("run"));
    // Owner-only access, as the XDG convention requires of a runtime directory.
    QFile::setPermissions(m_dir.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path() + QStringLiteral("/run")));
    resetServices();
}

TempHome::~TempHome() {
    resetServices();
    for (const char* name : kVariables) {
        if (m_wasSet.value(name)) {
            qputenv(name, m_saved.value(name));
        } else {
            qunsetenv(name);
        }
    }
}

QString TempHome::tempPath() const { return m_dir.path() + QStringLiteral("/tmp"); }
