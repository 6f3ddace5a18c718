#pragma once

#include <QList>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "widgets/card_markdown_view.h"

// Card sides that once froze or crashed the card view: deep nesting, long lines full of math
// openers, formulas the engine struggles with, and sides far larger than any real card.
namespace test_support {

struct HostileCard {
    const char* name;
    QString text;
    bool cut;            // the view shows only its start, with a note
    int failedFormulas;  // formulas shown as their source; -1 when it may go either way
};

inline QString repeatedTo(const QString& piece, qsizetype totalChars) {
    return piece.repeated(qMax<qsizetype>(1, totalChars / piece.size()));
}

inline QList<HostileCard> hostileCards() {
    const QString table = QStringLiteral("| a | b |\n|---|---|\n") + repeatedTo(QStringLiteral("| 1 | 2 |\n"), 50000);
    return {
        {"nested_quotes", QString(50000, u'>') + QStringLiteral(" deep"), false, 0},
        {"nested_emphasis", QString(20000, u'*') + QStringLiteral("x") + QString(20000, u'*'), false, 0},
        {"dollar_a", repeatedTo(QStringLiteral("$a "), 30000), false, 0},
        {"prose_with_prices",
         repeatedTo(QStringLiteral("Apples cost $5 and pears $10 (or [more] \\(sometimes) on market days. "), 216000), true,
         0},
        {"huge_rule", QStringLiteral("A rule $\\rule{2000em}{2000em}$ here."), false, 1},
        {"ce_parentheses", QStringLiteral("\\ce{") + QString(3000, u'(') + QStringLiteral("}"), false, 1},
        {"long_sum", QStringLiteral("$") + repeatedTo(QStringLiteral("x_{1} + "), 4096) + QStringLiteral("x$"), false, -1},
        {"paragraphs", repeatedTo(QStringLiteral("A short paragraph of the card.\n\n"), 5'000'000), true, 0},
        {"one_paragraph", repeatedTo(QStringLiteral("word "), 5'000'000), true, 0},
        {"table", table, true, 0},
        {"one_word", QString(130000, u'x'), true, 0},
        {"image_brackets", repeatedTo(QStringLiteral("![[]()"), 960000), true, 0},
    };
}

// The card view as the review page holds it: centred in a scroll view of a fixed panel.
struct ReviewLikeHost {
    QWidget panel;
    CardMarkdownView* view;

    explicit ReviewLikeHost(const QString& text) {
        auto* scroll = new QScrollArea(&panel);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* holder = new QWidget;
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addStretch();
        view = new CardMarkdownView(text);
        holderLayout->addWidget(view);
        holderLayout->addStretch();
        scroll->setWidget(holder);
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(10, 4, 10, 58);
        layout->addWidget(scroll);
        panel.resize(640, 720);
        panel.show();
    }
};

}  // namespace test_support
