#pragma once

#include <QLayout>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "widgets/card_markdown_blocks.h"
#include "widgets/card_markdown_view.h"
#include "widgets/card_media_views.h"

// Reading a rendered card side back as text, for tables of expected renderings.
namespace card_markdown_describe {

using namespace card_markdown;

// Waits until every formula of the view has been typeset (or has failed).
inline void waitForMath(const CardMarkdownView& view) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.waitingForMath(); }, 20000));
}

// The text of a document with formulas written as {T:tex}, {D:tex} or {!tex} (failed),
// blocks joined by "|" and line breaks as "/".
inline QString describeDocument(const QTextDocument& document) {
    QStringList blocks;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString text;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (format.hasProperty(FormulaTexProperty)) {
                const auto state = FormulaState(format.intProperty(FormulaStateProperty));
                const QString tex = format.stringProperty(FormulaTexProperty);
                text += state == FormulaState::Failed ? QStringLiteral("{!") + tex + QLatin1Char('}')
                        : (format.boolProperty(FormulaDisplayProperty) ? QStringLiteral("{D:") : QStringLiteral("{T:")) + tex + QLatin1Char('}');
            } else {
                text += fragment.text();
            }
        }
        blocks << text.replace(QChar::LineSeparator, QLatin1Char('/'));
    }
    return blocks.join(QLatin1Char('|'));
}

// One entry per block of the view: P[...], H[...], R[...] (lists, tables, quotes), C[...] (code),
// IMG(ref), MDIMG(address) (Markdown images) and AUD(key).
inline QString describe(const CardMarkdownView& view) {
    QStringList parts;
    auto* layout = view.layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* w = layout->itemAt(i)->widget();
        if (auto* text = qobject_cast<CardMarkdownTextBlock*>(w)) {
            const char* tag = text->kind() == CardMarkdownBlockKind::Paragraph ? "P"
                              : text->kind() == CardMarkdownBlockKind::Heading ? "H"
                                                                               : "R";
            parts << QStringLiteral("%1[%2]").arg(QLatin1String(tag), describeDocument(*text->document()));
        } else if (auto* code = qobject_cast<CardMarkdownCodeBlock*>(w)) {
            parts << QStringLiteral("C[%1]").arg(code->code().replace(QLatin1Char('\n'), QLatin1Char('/')));
        } else if (auto* image = qobject_cast<InlineImageView*>(w)) {
            parts << QStringLiteral("IMG(%1)").arg(image->entry());
        } else if (auto* picture = qobject_cast<CardImageView*>(w)) {
            parts << QStringLiteral("MDIMG(%1)").arg(picture->entry());
        } else if (auto* sound = qobject_cast<AudioButtonView*>(w)) {
            parts << QStringLiteral("AUD(%1)").arg(sound->key());
        }
    }
    return parts.join(QLatin1Char(' '));
}

}  // namespace card_markdown_describe
