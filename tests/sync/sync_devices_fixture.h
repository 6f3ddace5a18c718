#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/fake_cloud_service.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Two devices of one user, each a sync_device process with a home of its own, against the fake.
class SyncDevicesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.start());
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
    }

    // Starts the device in its home at the given time (the service's clock too).
    void start(QProcess& process, const QString& home, qint64 atMs, const QStringList& steps) {
        cloud.setClock(atMs);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("TMPDIR", home);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUIBBET_SYNC_DEVICE_PATH),
                      QStringList{"--url", cloud.baseUrl(), "--token", token, "--user", QString::number(uid), "--clock",
                                  QString::number(atMs)} +
                          steps);
    }

    // Runs the device in its home at the given time; its profile as it printed it.
    QJsonObject device(const QString& home, qint64 atMs, const QStringList& steps) {
        QProcess process;
        start(process, home, atMs, steps);
        // The fake answers on this thread: the loop turns while the device works.
        const bool done = test_support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!done) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    }

    static QJsonObject card(const QJsonObject& profile, const QString& id) {
        for (const QJsonValue& c : profile.value("cards").toArray()) {
            if (c.toObject().value("id").toString() == id) return c.toObject();
        }
        return {};
    }
    QJsonObject cloudCard(const QString& id) const {
        for (const QJsonValue& c : cloud.cards(uid)) {
            if (c.toObject().value("id").toString() == id) return c.toObject();
        }
        return {};
    }

    TempHome testHome;
    QTemporaryDir a, b;
    FakeCloudService cloud;
    qint64 uid = 0;
    QString token;
};
