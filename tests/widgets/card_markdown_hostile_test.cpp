#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <iostream>

#include "services/math_typesetter.h"
#include "support/hostile_cards.h"
#include "support/screenshot.h"
#include "widgets/card_markdown_blocks.h"
#include "widgets/card_markdown_view.h"

using test_support::HostileCard;
using test_support::hostileCards;

namespace {

// Kilobytes of this process's memory: now, or at its peak since resetPeakMemory().
qint64 memoryKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}
void resetPeakMemory() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

int formulasIn(const CardMarkdownView& view, card_markdown::FormulaState state) {
    int count = 0;
    for (auto* block : view.findChildren<CardMarkdownTextBlock*>())
        for (const auto& f : block->formulas()) count += f.state == state ? 1 : 0;
    return count;
}

}  // namespace

// Cards as they arrive from imports, sync and the local API: each is shown, cut where it is
// too large, with no crash and bounded memory; formulas the engine gives up on show their
// source. How long each takes is measured by the card_markdown benchmark.
TEST(CardMarkdownHostileTest, HostileCardsAreShownWithinBounds) {
    for (const HostileCard& card : hostileCards()) {
        SCOPED_TRACE(card.name);
        resetPeakMemory();
        const qint64 before = memoryKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        {
            test_support::ReviewLikeHost host(card.text);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.panel));
            QCoreApplication::processEvents();
            const qint64 shownMs = timer.elapsed();
            const QImage shot = host.panel.grab().toImage();
            EXPECT_FALSE(shot.isNull());
            EXPECT_TRUE(QTest::qWaitFor([&] { return !host.view->waitingForMath(); }, 30000));
            const qint64 mathMs = timer.elapsed();
            saveScreenshot(&host.panel, QStringLiteral("hostile_card_%1").arg(QLatin1String(card.name)));

            EXPECT_EQ(host.view->isCut(), card.cut);
            auto* note = host.view->findChild<QLabel*>(QStringLiteral("cardCutNote"));
            EXPECT_EQ(note != nullptr && note->isVisible(), card.cut);
            if (card.failedFormulas >= 0)
                EXPECT_EQ(formulasIn(*host.view, card_markdown::FormulaState::Failed), card.failedFormulas);
            const qint64 peakMb = (memoryKb("VmHWM:") - before) / 1024;
            EXPECT_LT(peakMb, 300);
            std::cout << "[hostile] " << card.name << ": shown " << shownMs << " ms, formulas settled " << mathMs
                      << " ms, peak +" << peakMb << " MB" << std::endl;
        }
    }
}

