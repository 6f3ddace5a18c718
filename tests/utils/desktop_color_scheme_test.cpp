/*
 * Checks how DesktopColorScheme learns the desktop's light or dark preference over D-Bus, with a
 * private bus and a fake portal in place of the real desktop. A question starts with refresh() and
 * ends with the refreshed signal; after that the preference and whether it was answered can be
 * read. Later changes arrive as portal announcements and are passed on by the changed signal.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <optional>

#include "support/fake_desktop_portal.h"
#include "utils/desktop_color_scheme.h"

namespace {

using Preference = DesktopColorScheme::Preference;

class DesktopColorSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
    }

    // Asks once and waits for the end of the question.
    static void refresh(DesktopColorScheme& scheme) {
        // The spy is in place before the question, as the signal may come from within refresh().
        // The count is looked at first because wait() sees just the signals that arrive after it
        // is called.
        QSignalSpy done(&scheme, &DesktopColorScheme::refreshed);
        scheme.refresh();
        ASSERT_TRUE(done.count() > 0 || done.wait(5000));
    }

    PrivateSessionBus bus;
};

TEST_F(DesktopColorSchemeTest, ReadsThePortalsPreferenceAndFallsBackToLight) {
    struct Case {
        const char* name;
        bool portal;
        std::optional<uint> value;
        bool knowsReadOne;
        Preference expected;
        bool answered;
    };
    // The values 0 and 7 both read as no preference and still count as answered. A missing key or
    // portal gives the same preference, but answered() is false.
    const Case cases[] = {
        {"prefers dark", true, 1u, true, Preference::preferDark, true},
        {"prefers light", true, 2u, true, Preference::preferLight, true},
        {"no preference", true, 0u, true, Preference::noPreference, true},
        {"undefined value", true, 7u, true, Preference::noPreference, true},
        {"portal before ReadOne", true, 1u, false, Preference::preferDark, true},
        {"portal without the key", true, std::nullopt, true, Preference::noPreference, false},
        {"no portal", false, std::nullopt, true, Preference::noPreference, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeDesktopPortal> portal;
        if (c.portal) portal = std::make_unique<FakeDesktopPortal>(bus.connect(), c.value, c.knowsReadOne);
        DesktopColorScheme scheme(bus.connect());
        refresh(scheme);
        EXPECT_EQ(scheme.preference(), c.expected);
        EXPECT_EQ(scheme.prefersDark(), c.expected == Preference::preferDark);
        EXPECT_EQ(scheme.answered(), c.answered);
    }
}

TEST_F(DesktopColorSchemeTest, FollowsChangesTheDesktopAnnounces) {
    // Starts at 2, light, so that the announced 1 is a real change.
    FakeDesktopPortal portal(bus.connect(), 2u);
    DesktopColorScheme scheme(bus.connect());
    refresh(scheme);
    ASSERT_FALSE(scheme.prefersDark());

    QSignalSpy changed(&scheme, &DesktopColorScheme::changed);
    portal.announce(1);
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_TRUE(scheme.prefersDark());
    // The same value again is no change.
    portal.announce(1);
    EXPECT_FALSE(changed.wait(300));
    EXPECT_EQ(changed.count(), 1);
}

TEST(DesktopColorScheme, WithoutABusEveryQuestionEndsAtOnce) {
    DesktopColorScheme scheme(QDBusConnection(QStringLiteral("not-connected")));
    QSignalSpy done(&scheme, &DesktopColorScheme::refreshed);
    scheme.refresh();
    // No event loop has run since refresh(), so the signal must have come from inside the call.
    EXPECT_EQ(done.count(), 1);
    EXPECT_FALSE(scheme.prefersDark());
}

}  // namespace
