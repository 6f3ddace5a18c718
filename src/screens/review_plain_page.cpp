/*
 * Shows a review session with standard Qt widgets as one of three stacked pages: loading, the
 * current card, or a closing line. The session itself lives in ReviewScreenState: clicks are
 * passed to its methods, and each changed signal runs build(), which picks the page from the
 * state's fields. build() does more than display, as it also closes a session whose queue has run
 * out. The page remembers which card side it last rendered, so repeated builds do not recreate the
 * card's view.
 */
#include "screens/review_plain_page.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/rating.h"
#include "screens/review_screen.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_view.h"

namespace {
// The values are indexes into m_stack and must match the order in which the constructor adds the
// pages.
enum Page { loadingPage = 0, cardPage = 1, finishedPage = 2 };
}

ReviewPlainPage::ReviewPlainPage(ReviewScreenState* state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("reviewPlainPage"));
    m_stack = new QStackedLayout(this);

    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);  // busy
    progress->setTextVisible(false);
    progress->setMaximumWidth(240);
    loadingLayout->addStretch();
    loadingLayout->addWidget(progress, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    m_stack->addWidget(loading);

    auto* reviewing = new QWidget;
    auto* reviewingLayout = new QVBoxLayout(reviewing);
    reviewingLayout->setContentsMargins(10, 8, 10, 8);
    m_card = new QFrame;
    m_card->setObjectName(QStringLiteral("reviewCardPanel"));
    m_card->setCursor(Qt::PointingHandCursor);
    // Lets eventFilter() see the presses that reach the panel, without a subclass of QFrame.
    m_card->installEventFilter(this);
    auto* cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(10, 4, 10, 8);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    cardLayout->addWidget(m_scroll, 1);
    reviewingLayout->addWidget(m_card, 1);

    auto* skipRow = new QHBoxLayout;
    m_skip = new QPushButton;
    m_skip->setFocusPolicy(Qt::NoFocus);
    connect(m_skip, &QPushButton::clicked, this, [this] { m_state->_onSkip(); });
    skipRow->addWidget(m_skip);
    skipRow->addStretch();
    reviewingLayout->addLayout(skipRow);

    auto* ratingRow = new QHBoxLayout;
    ratingRow->setContentsMargins(6, 0, 6, 0);
    const std::array<QColor, 4> accents{QColor(0xF4, 0x43, 0x36), QColor(0xFF, 0x98, 0x00), QColor(0x4C, 0xAF, 0x50),
                                        QColor(0x21, 0x96, 0xF3)};
    for (int i = 0; i < 4; ++i) {
        auto* button = new QPushButton;
        // Without focus the button is not pressed by keys such as Space, and a click does not move
        // the focus to it.
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumHeight(48);
        button->setObjectName(QStringLiteral("rating%1").arg(i));
        const QColor accent = accents[i];
        button->setStyleSheet(QStringLiteral("QPushButton { color: white; font-weight: bold; border-radius: 10px;"
                                             " background: %1; border: 1px solid %2; }"
                                             "QPushButton:disabled { background: %3; }")
                                  .arg(accent.name(), accent.darker(120).name(), accent.lighter(140).name()));
        // The index i ties together accent, object name, rating and the caption set in
        // retranslate(), so these lists must keep the same order. The rating is captured by value
        // because it is local to this pass of the loop.
        const Rating rating = RatingUtil::values[i];
        connect(button, &QPushButton::clicked, this, [this, rating] {
            // Nobody waits for a rating; a failed one is reported by the state.
            auto task = m_state->_onRating(rating);
        });
        ratingRow->addWidget(button, 1);
        m_ratingButtons[i] = button;
    }
    reviewingLayout->addLayout(ratingRow);
    m_stack->addWidget(reviewing);

    auto* finished = new QWidget;
    auto* finishedLayout = new QVBoxLayout(finished);
    m_summary = new QLabel;
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setAlignment(Qt::AlignCenter);
    m_summary->setWordWrap(true);
    QFont summaryFont = m_summary->font();
    summaryFont.setPixelSize(20);
    m_summary->setFont(summaryFont);
    finishedLayout->addWidget(m_summary);
    m_stack->addWidget(finished);

    // Needs the skip and rating buttons, so it comes after all pages are built.
    retranslate();
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, [this] {
        // retranslate() covers the button captions; the closing line is translated in
        // buildFinished(), which build() reaches when that page is due.
        retranslate();
        build();
    });
    connect(m_state, &ReviewScreenState::changed, this, &ReviewPlainPage::build);
    connect(&AppSettings::instance().reviewFontSizeNotifier(), &ValueNotifier::changed, this, [this] {
        // The key does not contain the font size. Clearing it makes buildCard() render the same
        // card again at the new size.
        m_shownKey.clear();
        build();
    });
    build();
}

QAbstractButton* ReviewPlainPage::ratingButton(int index) const { return m_ratingButtons.at(index); }
QAbstractButton* ReviewPlainPage::skipButton() const { return m_skip; }
QWidget* ReviewPlainPage::cardPanel() const { return m_card; }
int ReviewPlainPage::shownPage() const { return m_stack->currentIndex(); }

// Turns two notations into real line breaks: a backslash followed by the letter n, and br tags in
// upper or lower case, with or without a slash. The argument itself is left unchanged.
QString ReviewPlainPage::displayText(const QString& side) {
    static const QRegularExpression breakTag(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    QString text = side;
    text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    text.replace(breakTag, QStringLiteral("\n"));
    return text;
}

void ReviewPlainPage::retranslate() {
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    m_skip->setText(l10n.skipCard());
    const std::array<QString, 4> labels{l10n.again(), l10n.hard(), l10n.good(), l10n.easy()};
    for (int i = 0; i < 4; ++i) m_ratingButtons[i]->setText(labels[i]);
}

// Loading comes first. A card is shown while there is neither a celebration nor a completed
// snapshot and the index is inside the queue; everything else ends on the finished page. An empty
// queue fails the test at once, since 0 is not below 0.
void ReviewPlainPage::build() {
    ReviewScreenState& s = *m_state;
    if (s._isLoading) {
        m_stack->setCurrentIndex(loadingPage);
        return;
    }
    if (!s._showCelebration && !ReviewScreenState::_hasCompletedSnapshot && s._currentIndex < s._cards.size()) {
        buildCard();
        return;
    }
    if (!s._showCelebration && !ReviewScreenState::_hasCompletedSnapshot) {
        // The queue is empty or finished: the session clock stops. Only a session in which
        // something was done saves its figures, once, on the first build that finds it over.
        s._sessionStopwatch.stop();
        // Setting _showCelebration makes the conditions above false for later builds, so the
        // figures are not saved twice. As the flag is set before the save, a build triggered
        // during the save would also go straight to the finished page. A session without reviews
        // or skips leaves no snapshot.
        if (s._reviewedCount >= 1 || s._skippedCount >= 1) {
            s._showCelebration = true;
            s._saveCompletedSnapshot();
        }
    }
    buildFinished();
}

void ReviewPlainPage::buildCard() {
    ReviewScreenState& s = *m_state;
    m_stack->setCurrentIndex(cardPage);
    const FlashCard& card = s._cards.at(s._currentIndex);
    const QString text = displayText(s._showBack ? card.back() : card.front());
    // Index 3 showing the front of card 42 gives 3_f_42, so turning the card or moving on changes
    // the key. The text is compared too, because a card's content can change while its key stays
    // the same.
    const QString key = QStringLiteral("%1_%2_%3").arg(s._currentIndex).arg(s._showBack ? 'b' : 'f').arg(card.id());
    if (key != m_shownKey || text != m_shownText) {
        m_shownKey = key;
        m_shownText = text;
        const ColorRoles& roles = AppTheme::current();
        CardMarkdownStyle style = CardMarkdownStyle::fromTheme(roles, font());
        style.font.setPixelSize(int(AppSettings::instance().reviewFontSize()));
        style.font.setBold(!s._showBack);
        style.text = s._showBack ? roles.onSecondaryContainer : roles.onPrimaryContainer;
        auto* view = new CardMarkdownView(text, style,
                                          QStringLiteral("%1_%2").arg(s._currentIndex).arg(s._showBack ? 'b' : 'f'));
        // Centred in the scroll view while it fits.
        auto* holder = new QWidget;
        holder->setStyleSheet(QStringLiteral("background: transparent;"));
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addStretch();
        holderLayout->addWidget(view);
        holderLayout->addStretch();
        // takeWidget() hands the old holder back to the caller, who must delete it. Before the
        // first card it returns null, which delete accepts.
        delete m_scroll->takeWidget();
        m_scroll->setWidget(holder);
        const QColor fill = s._showBack ? roles.secondaryContainer : roles.primaryContainer;
        // The selector names the panel, so the border and rounding do not spread to the frames
        // inside it. It depends on the object name set in the constructor.
        m_card->setStyleSheet(QStringLiteral("QFrame#reviewCardPanel { background: %1; border-radius: 16px;"
                                             " border: 1px solid %2; }")
                                  .arg(fill.name(), roles.outlineVariant.name()));
    }
    // Outside the comparison above, since the buttons must follow a rating in progress even when
    // the card stays the same.
    for (QPushButton* button : m_ratingButtons) button->setEnabled(!s._isProcessingRating);
}

void ReviewPlainPage::buildFinished() {
    m_stack->setCurrentIndex(finishedPage);
    // Forgetting the shown card makes the next buildCard() render afresh, as its key is never
    // empty.
    m_shownKey.clear();
    m_shownText.clear();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const int reviewed = ReviewScreenState::_snapshotReviewed;
    // A completed session with skips alone has a snapshot with 0 reviewed and still gets the count
    // text. The other text needs both: no snapshot and a count of 0.
    m_summary->setText(ReviewScreenState::_hasCompletedSnapshot || reviewed > 0 ? l10n.reviewedCards(reviewed)
                                                                                 : l10n.noCardsToReview());
}

bool ReviewPlainPage::eventFilter(QObject* watched, QEvent* event) {
    // A click anywhere on the card that nothing inside takes turns it (presses travel up to
    // the panel).
    if (watched == m_card && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && shownPage() == cardPage) {
        // Turning is limited to the left button and the card page. Returning true ends the
        // handling of the press, while other events continue to the base class.
        m_state->_toggleShowBack();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
