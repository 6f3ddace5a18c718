#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>

#include "support/scoped_env.h"
#include "utils/api_client_factory.h"

namespace {

QStringList* g_lines = nullptr;

void collect(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (g_lines) g_lines->append(text);
}

// Every line logged while it lives.
class LogLines {
public:
    LogLines() {
        g_lines = &m_lines;
        m_previous = qInstallMessageHandler(collect);
    }
    ~LogLines() {
        qInstallMessageHandler(m_previous);
        g_lines = nullptr;
    }
    const QStringList& lines() const { return m_lines; }

private:
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

struct AddressCase {
    const char* value;
    const char* inUse;  // nullptr: refused, the built-in address is used
};

TEST(CloudAddress, OnlyHttpsOrLoopbackHttpIsTakenAndEveryRefusalIsLoggedOnce) {
    const AddressCase cases[] = {
        {"https://sync.example.org", "https://sync.example.org"},
        {"https://sync.example.org/", "https://sync.example.org"},
        {"https://sync.example.org:8443", "https://sync.example.org:8443"},
        {"  https://sync.example.org  ", "https://sync.example.org"},
        {"HTTPS://Sync.Example.org", "https://sync.example.org"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.5:9/", "http://127.0.0.5:9"},
        {"http://127.255.255.254", "http://127.255.255.254"},
        {"http://[::1]:8/", "http://[::1]:8"},
        {"http://localhost:5000", "http://localhost:5000"},
        {"http://LOCALHOST:5000", "http://localhost:5000"},
        // Refused: plain http off this machine, other schemes, nonsense.
        {"http://example.org", nullptr},
        {"http://example.org:80/", nullptr},
        {"http://128.0.0.1", nullptr},
        {"http://126.255.255.255", nullptr},
        {"http://10.0.0.1", nullptr},
        {"http://0.0.0.0:9", nullptr},
        {"http://[::2]/", nullptr},
        {"http://[::]:8/", nullptr},
        {"ftp://127.0.0.1/", nullptr},
        {"ftp://files.example.org/", nullptr},
        {"file:///etc/passwd", nullptr},
        {"ws://127.0.0.1:9", nullptr},
        {"garbage", nullptr},
        {"127.0.0.1:8080", nullptr},
        {"//127.0.0.1:8080", nullptr},
        {"https://", nullptr},
        {"http://", nullptr},
        {"https:// spaced.example.org", nullptr},
        {"http://127.0.0.1:99999", nullptr},
        // Names that only look like this machine.
        {"http://localhost.evil.com", nullptr},
        {"http://localhost.", nullptr},
        {"http://evil-localhost", nullptr},
        {"http://127.0.0.1.evil.com", nullptr},
        {"http://127.0.0.1@evil.com", nullptr},
        {"http://localhost:80@evil.com/", nullptr},
        {"http://evil.com#@127.0.0.1", nullptr},
        {"http://evil.com?@127.0.0.1", nullptr},
        {"http://evil.com\\@127.0.0.1", nullptr},
        // User names and passwords in the address, even on loopback or https.
        {"http://user:secret@127.0.0.1:8", nullptr},
        {"https://user:secret@sync.example.org", nullptr},
        // Not an origin.
        {"https://sync.example.org/api", nullptr},
        {"https://sync.example.org/?x=1", nullptr},
        {"https://sync.example.org/#top", nullptr},
    };
    const QUrl builtIn = ApiClientFactory::builtInBaseUrl();
    EXPECT_EQ(builtIn.scheme(), QStringLiteral("https"));
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.value);
        LogLines log;
        const QUrl chosen = ApiClientFactory::chooseBaseUrl(QString::fromUtf8(c.value));
        if (c.inUse) {
            EXPECT_EQ(chosen.toString(), QString::fromUtf8(c.inUse));
            EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
        } else {
            EXPECT_EQ(chosen, builtIn);
            ASSERT_EQ(log.lines().size(), 1);
            EXPECT_TRUE(log.lines().first().contains(QStringLiteral("QUIBBET_CLOUD_URL refused")))
                << log.lines().first().toStdString();
            // A password in a refused value is never written out.
            EXPECT_FALSE(log.lines().first().contains(QStringLiteral("secret")));
        }
    }
}

TEST(CloudAddress, TheVariableIsReadOnceAtStartUpAndTheAddressInUseLogged) {
    {
        ScopedEnv env("QUIBBET_CLOUD_URL", "http://127.0.0.1:4711/");
        LogLines log;
        ApiClientFactory::configureFromEnvironment();
        EXPECT_EQ(ApiClientFactory::cloudBaseUrl().toString(), QStringLiteral("http://127.0.0.1:4711"));
        EXPECT_EQ(log.lines(),
                  QStringList{QStringLiteral("[ApiClientFactory] cloud service at http://127.0.0.1:4711")});
        // Clients made later go there, whatever the environment says by then.
        qputenv("QUIBBET_CLOUD_URL", "https://elsewhere.example.org");
        EXPECT_EQ(ApiClientFactory::create()->baseUrl().toString(), QStringLiteral("http://127.0.0.1:4711"));
    }
    {
        ScopedEnv env("QUIBBET_CLOUD_URL", "http://example.org");
        LogLines log;
        ApiClientFactory::configureFromEnvironment();
        EXPECT_EQ(ApiClientFactory::cloudBaseUrl(), ApiClientFactory::builtInBaseUrl());
        ASSERT_EQ(log.lines().size(), 2);
        EXPECT_TRUE(log.lines()[0].contains(QStringLiteral("refused")));
        EXPECT_EQ(log.lines()[1], QStringLiteral("[ApiClientFactory] cloud service at ") +
                                      ApiClientFactory::builtInBaseUrl().toString());
    }
    ScopedEnv unset("QUIBBET_CLOUD_URL", {});
    ApiClientFactory::configureFromEnvironment();
    EXPECT_EQ(ApiClientFactory::cloudBaseUrl(), ApiClientFactory::builtInBaseUrl());
}

}  // namespace
