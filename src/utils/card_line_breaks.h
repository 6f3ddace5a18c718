#pragma once

#include <QString>
#include <QStringView>

// Card sides keep line breaks as real breaks or as the two characters backslash and n.
namespace card_text {

// The stored side with its backslash-n pairs turned into line breaks. A pair stays as
// written inside a code span, and inside a formula where it begins a TeX command (`\nabla`,
// `\neq`); everywhere else, fenced code blocks included, it is a line break. Only pairs are
// decoded, so encodeLineBreaks gives the stored text back.
QString decodeLineBreaks(const QString& stored);

// Every real line break as backslash and n, the form the review editor stores.
QString encodeLineBreaks(const QString& text);

// "<br>", "<br/>" and "<br />", exactly as written, become line breaks.
QString convertBrToNewline(const QString& text);

// Media references in a short readable form for one-line previews: "[image]" and "[audio]".
QString shortMediaRefs(const QString& text);

// Whether `word` (without its backslash) is a control word of the bundled TeX input.
bool isTexCommand(QStringView word);

}  // namespace card_text
