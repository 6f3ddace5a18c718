#pragma once

#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace bench_support {

// Card text from a fixed vocabulary of 4,000 made-up words, so that word frequencies look
// like a real collection: a few common words, many rare ones.
class Words {
public:
    Words() : m_random(42) {
        static const char* const syllables[] = {"ka",  "to",  "ri",  "mu", "sen", "lo",  "pa",
                                                "ve",  "dri", "nor", "an", "el",  "qui", "su",
                                                "ber", "ti",  "gor", "am", "li",  "zu"};
        for (int i = 0; i < 4000; ++i) {
            QString word;
            const int n = 2 + i % 3;
            for (int s = 0; s < n; ++s) word += QLatin1String(syllables[m_random.bounded(20)]);
            m_words.append(word);
        }
    }
    QString sentence(int minWords, int maxWords) {
        QStringList out;
        const int n = minWords + m_random.bounded(maxWords - minWords + 1);
        for (int i = 0; i < n; ++i) {
            // Skewed towards the first words of the list.
            const int r = m_random.bounded(4000);
            out.append(m_words.at(r * r / 4000));
        }
        return out.join(QLatin1Char(' '));
    }
    const QString& word(int i) const { return m_words.at(i); }

    // A card's two sides as a user writes them: a short question, a longer answer.
    QString front() { return sentence(3, 8); }
    QString back() { return sentence(8, 16); }

private:
    QRandomGenerator m_random;
    QStringList m_words;
};

}  // namespace bench_support
