#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QUrl>

#include "screens/ranking_screen.h"
#include "statistics_dashboard_fixture.h"
#include "support/wait_until.h"
#include "utils/api_client_factory.h"

namespace {

// The dashboard's Ranking action opens the ranking dialog over the program's window.
TEST_F(DashboardTest, TheRankingButtonOpensTheRankingDialog) {
    // A closed local port: the dialog's fetch fails at once, with nothing sent elsewhere.
    ApiClientFactory::setBaseUrlForTesting(QUrl(QStringLiteral("http://127.0.0.1:9")));
    seedYear();
    serve(nullptr);
    StatisticsScreen* dashboard = startApp({1280, 900});
    ASSERT_NE(dashboard, nullptr);
    auto* button = dashboard->findChild<QAbstractButton*>(QStringLiteral("rankingButton"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
    auto* dialog = dashboard->window()->findChild<RankingDialogContent*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(test_support::waitUntil([&] { return !dialog->isLoading(RankingDialogContent::day); }, 5000));
    EXPECT_TRUE(dialog->emptyView(RankingDialogContent::day));
    ApiClientFactory::setBaseUrlForTesting({});
}

}  // namespace
