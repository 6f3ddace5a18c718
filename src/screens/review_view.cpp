/*
 * Shows the review session as one of five stacked pages and brings the visible one up to date when
 * the session, certain settings, the language or the palette change. refresh() picks the page from
 * the state; for a card, refreshCard() renders text and colours and ends in layoutCardPage(),
 * which places the panels and calls layoutCardPanel() for the parts inside the card. Buttons and
 * review keys act on the review state, whose changed signal is tied to refresh(). The event filter
 * handles the keys of the state's focus node, resizes of the hand-laid widgets and the clicks that
 * turn the card.
 */
#include "screens/review_view.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/rating.h"
#include "screens/flash_card_info_panel.h"
#include "screens/overlay_tooltip.h"
#include "screens/review_button.h"
#include "screens/review_end_views.h"
#include "screens/review_screen.h"
#include "services/review_session_recorder.h"
#include "screens/review_speech_row.h"
#include "screens/review_start_control.h"
#include "services/tts_service.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_view.h"
#include "widgets/color_alpha.h"
#include "utils/start_task.h"

// A rounded panel with a hairline border: the card area and the info-panel frame.
class ReviewPanelFrame : public QWidget {
public:
    using QWidget::QWidget;

    void setColors(const QColor& fill, const QColor& border) {
        // refreshCard() sets the colours on every refresh, so equal ones must not cost a repaint.
        if (fill == m_fill && border == m_border) return;
        m_fill = fill;
        m_border = border;
        update();
    }
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Inset by half the 0.5 pen width, so the whole stroke falls inside the widget instead of
        // being clipped at its edge.
        path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 16, 16);
        p.fillPath(path, m_fill);
        p.strokePath(path, QPen(m_border, 0.5));
    }

private:
    QColor m_fill;
    QColor m_border;
};

namespace {

// These are positions in m_stack, so they must follow the order of the addWidget() calls in the
// constructor. shownPage() casts the same number to Page, which has to agree as well.
enum PageIndex { loadingPage = 0, cardPage = 1, celebrationPage = 2, completedPage = 3, failedPage = 4 };

// Used for the look of a hovered rating button and for the room its widget reserves; if the two
// differed, the grown button could be clipped.
constexpr qreal kHoverScale = 1.03;
// The toolbar buttons end 36 pixels from the edge, which leaves 8 between them and the text.
constexpr int kTextInset = 44;
const QColor kGreen(0x4C, 0xAF, 0x50);
const QColor kAmber(0xFF, 0xC1, 0x07);

QColor hairline(const ColorRoles& roles) {
    return roles.dark ? withAlpha(Qt::white, 0.10) : withAlpha(Qt::black, 0.06);
}

}  // namespace

ReviewView::ReviewView(ReviewScreenState* state, QWidget* parent) : QWidget(parent), m_state(state) {
    setObjectName(QStringLiteral("reviewView"));
    setFocusPolicy(Qt::NoFocus);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    // Created without a parent: adding it to the stack hands it to this view.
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

    // The card page is laid out by hand: the wide and narrow layouts place the same parts.
    m_cardPage = new QWidget;
    // With no layout on this page, its resize events are the cue to place the parts again.
    m_cardPage->installEventFilter(this);
    m_startControl = new ReviewStartControl(state, m_cardPage);
    m_cardPanel = new ReviewPanelFrame(m_cardPage);
    m_cardPanel->setObjectName(QStringLiteral("reviewCardPanel"));
    m_cardPanel->setCursor(Qt::PointingHandCursor);
    // A press that a child ignores travels up to its parent, which is how clicks on plain card
    // text can reach this filter.
    m_cardPanel->installEventFilter(this);
    m_infoPanel = new ReviewPanelFrame(m_cardPage);
    m_infoPanel->setObjectName(QStringLiteral("reviewInfoPanel"));
    // Colour and offset are left to layoutCardPage(), because they differ between the wide and
    // narrow layouts.
    auto* infoShadow = new QGraphicsDropShadowEffect(m_infoPanel);
    infoShadow->setBlurRadius(8);
    m_infoPanel->setGraphicsEffect(infoShadow);
    auto* infoLayout = new QVBoxLayout(m_infoPanel);
    infoLayout->setContentsMargins(4, 4, 4, 4);
    m_infoContent = new FlashCardInfoPanel;
    infoLayout->addWidget(m_infoContent);

    m_scroll = new QScrollArea(m_cardPanel);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area and its viewport stay unpainted, so the rounded fill of the card panel shows
    // through.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);

    addTool(Tool::edit, QStringLiteral("square-pen"), false);
    addTool(Tool::info, QStringLiteral("panel-right"), true);
    addTool(Tool::zen, QStringLiteral("focus"), true);
    addTool(Tool::skip, QStringLiteral("skip-forward"), false);
    addTool(Tool::remove, QStringLiteral("trash-2"), false);
    addTool(Tool::keyboard, QStringLiteral("keyboard"), false);
    addTool(Tool::larger, QStringLiteral("a-arrow-up"), true);
    addTool(Tool::smaller, QStringLiteral("a-arrow-down"), true);
    // This button has no click action, only its tooltip, so it does not show the pointing hand.
    toolButton(Tool::keyboard)->setCursor(Qt::ArrowCursor);
    m_fontSize = new QLabel(m_cardPanel);
    m_fontSize->setTextFormat(Qt::PlainText);
    m_fontSize->setAlignment(Qt::AlignCenter);
    QFont sizeFont = m_fontSize->font();
    sizeFont.setPixelSize(12);
    m_fontSize->setFont(sizeFont);

    connect(toolButton(Tool::edit), &ReviewButton::clicked, this, [this] { startTask(this, m_state->editCurrentCard()); });
    connect(toolButton(Tool::info), &ReviewButton::clicked, this, [this] { m_state->toggleInfoPanel(); });
    connect(toolButton(Tool::zen), &ReviewButton::clicked, this, [this] { m_state->toggleZenMode(); });
    connect(toolButton(Tool::skip), &ReviewButton::clicked, this, [this] { m_state->onSkip(); });
    connect(toolButton(Tool::remove), &ReviewButton::clicked, this,
            [this] { startTask(this, m_state->deleteCurrentCard()); });
    // textArea() moves the text out from under the help bubble, so showing or hiding it calls for
    // a new layout.
    connect(m_tooltips[int(Tool::keyboard)], &OverlayTooltip::shownChanged, this,
            [this] { layoutCardPanel(); });
    connect(toolButton(Tool::larger), &ReviewButton::clicked, this, [this] { m_state->changeFontSize(2); });
    connect(toolButton(Tool::smaller), &ReviewButton::clicked, this, [this] { m_state->changeFontSize(-2); });
    m_speechRow = new ReviewSpeechRow(state, m_cardPanel);

    QFont ratingFont = font();
    ratingFont.setPixelSize(13);
    ratingFont.setBold(true);
    for (int i = 0; i < 4; ++i) {
        auto* button = new ReviewButton(m_cardPanel);
        button->setObjectName(QStringLiteral("rating%1").arg(i));
        button->setRadii(10, 10);
        button->setScaleRoom(kHoverScale);
        button->setFont(ratingFont);
        // The index ties this value to the label in retranslate() and to the accent colour in
        // refreshCard(), so all three must keep the order again, hard, good, easy.
        const Rating rating = RatingUtil::values[i];
        connect(button, &ReviewButton::clicked, this, [this, rating] {
            // Guards against a second rating while one is being processed, whatever the button
            // looked like at the last refresh.
            if (!m_state->isProcessingRating()) startTask(this, m_state->onRating(rating));
        });
        m_ratingButtons[i] = button;
    }
    m_stack->addWidget(m_cardPage);

    // Stays empty until refresh() puts a celebration view into its layout.
    m_celebrationPage = new QWidget;
    auto* celebrationLayout = new QVBoxLayout(m_celebrationPage);
    celebrationLayout->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(m_celebrationPage);

    m_completed = new ReviewCompletedView(state);
    m_stack->addWidget(m_completed);

    // A queue that could not be loaded: the reason in place of the progress indicator.
    auto* failed = new QWidget;
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->setContentsMargins(48, 24, 48, 24);
    m_loadFailure = new QLabel;
    m_loadFailure->setObjectName(QStringLiteral("reviewLoadFailure"));
    m_loadFailure->setTextFormat(Qt::PlainText);
    m_loadFailure->setWordWrap(true);
    m_loadFailure->setAlignment(Qt::AlignCenter);
    QFont failureFont = m_loadFailure->font();
    failureFont.setPixelSize(15);
    m_loadFailure->setFont(failureFont);
    failedLayout->addStretch();
    failedLayout->addWidget(m_loadFailure);
    failedLayout->addStretch();
    m_stack->addWidget(failed);

    // Clicks never move the keyboard focus away from the review keys.
    for (QWidget* child : findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
    if (m_state->focusNode()) m_state->focusNode()->installEventFilter(this);

    // Runs after the tools and rating buttons exist, since it writes to them, and before the first
    // refresh(), which does not set their fixed texts.
    retranslate();
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, [this] {
        retranslate();
        // A language switch alters neither the card's key nor its text, so the card view would be
        // kept unless the key is cleared.
        m_shownKey.clear();
        refresh();
    });
    connect(m_state, &ReviewScreenState::changed, this, &ReviewView::refresh);
    connect(&AppSettings::instance().reviewFontSizeNotifier(), &ValueNotifier::changed, this, &ReviewView::refresh);
    for (ValueNotifier* notifier : std::initializer_list<ValueNotifier*>{
             &AppSettings::instance().autoSpeakNotifier(), &AppSettings::instance().readRangeNotifier(),
             &AppSettings::instance().listenReadRangeNotifier(), &TTSService::availabilityNotifier()}) {
        // A change in speech availability has to reach layoutCardPanel(), which shows or hides the
        // speech row and moves the top of the text with it.
        connect(notifier, &ValueNotifier::changed, this, &ReviewView::refresh);
    }
    refresh();
}

// Files the button and its tooltip under the tool's number, where toolButton() users and
// retranslate() expect them. The tooltip starts empty and gets its message later.
ReviewButton* ReviewView::addTool(Tool tool, const QString& icon, bool tooltipOnLeft) {
    auto* button = new ReviewButton(m_cardPanel);
    button->setObjectName(QStringLiteral("reviewTool%1").arg(int(tool)));
    button->setIconName(icon, 16);
    button->setRadii(4, 4);
    button->resize(28, 28);
    m_tools[int(tool)] = button;
    m_tooltips[int(tool)] = new OverlayTooltip(button, QString(), tooltipOnLeft);
    return button;
}

CardMarkdownView* ReviewView::cardView() const { return m_cardView; }
QWidget* ReviewView::cardPanel() const { return m_cardPanel; }
QWidget* ReviewView::infoPanel() const { return m_infoPanel; }

ReviewView::Page ReviewView::shownPage() const { return Page(m_stack->currentIndex()); }

// The zen tooltip is left out because its text depends on the mode; refreshCard() sets it.
void ReviewView::retranslate() {
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    m_tooltips[int(Tool::edit)]->setMessage(l10n.edit());
    m_tooltips[int(Tool::info)]->setMessage(l10n.fsrsPanelTitle());
    m_tooltips[int(Tool::skip)]->setMessage(l10n.skipCard());
    m_tooltips[int(Tool::remove)]->setMessage(l10n.delete_());
    m_tooltips[int(Tool::keyboard)]->setMessage(l10n.keyboardShortcuts() + QStringLiteral(":\n") +
                                                l10n.keyboardShortcutsHint());
    m_tooltips[int(Tool::larger)]->setMessage(l10n.increaseFontSize());
    m_tooltips[int(Tool::smaller)]->setMessage(l10n.decreaseFontSize());
    const std::array<QString, 4> labels{l10n.again(), l10n.hard(), l10n.good(), l10n.easy()};
    for (int i = 0; i < 4; ++i) m_ratingButtons[i]->setText(labels[i]);
}

void ReviewView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) {
        // The key records only whether the theme is dark, so a change between two palettes of
        // equal darkness would otherwise leave the card in its old colours.
        m_shownKey.clear();
        refresh();
    }
    QWidget::changeEvent(event);
}

void ReviewView::refresh() {
    const ReviewScreenState& s = *m_state;
    PageIndex page;
    // The order of these tests is a priority. Loading hides an earlier error or celebration, a
    // celebration comes before the completed page it may lead to, and a completed snapshot wins
    // even while the index still points at a card.
    if (s.isLoading()) {
        page = loadingPage;
    } else if (s.loadError()) {
        page = failedPage;
    } else if (s.showCelebration()) {
        page = celebrationPage;
    } else if (s.recorder().hasCompletedSnapshot()) {
        page = completedPage;
    } else if (s.currentIndex() < s.cards().size()) {
        page = cardPage;
    } else {
        // An empty queue, or a finished one in which nothing was done.
        page = completedPage;
    }
    // Has to be read before the switch below, after which the two are equal. It tells the
    // completed page whether it has just appeared or is only being updated.
    const bool newlyShown = m_stack->currentIndex() != page;
    m_stack->setCurrentIndex(page);
    if (page == cardPage) {
        refreshCard();
    } else {
        // Forgetting the key makes the card build anew on return, even when it is the same card
        // and side.
        m_shownKey.clear();
        m_shownText.clear();
    }
    if (page == celebrationPage) {
        // One play per celebration: the rebuilds while it plays only retake its texts.
        if (m_celebration) {
            m_celebration->refresh();
        } else {
            m_celebration = new ReviewCelebrationView(m_state, [this] { m_state->endCelebration(); });
            m_celebrationPage->layout()->addWidget(m_celebration);
        }
    } else if (m_celebration) {
        m_celebration->hide();
        // Deletion waits for the event loop, so a refresh reached from within the celebration's
        // own end callback does not destroy the object still running it.
        m_celebration->deleteLater();
        m_celebration = nullptr;
    }
    if (page == completedPage) m_completed->refresh(newlyShown);
    if (page == failedPage) {
        // The error is present here, because failedPage is picked only when loadError() holds one.
        m_loadFailure->setText(LocalizationScope::instance().localizations().errorWithDetails(*s.loadError()));
        QPalette palette = m_loadFailure->palette();
        palette.setColor(QPalette::WindowText, AppTheme::current().error);
        m_loadFailure->setPalette(palette);
    }
}

ReviewCelebrationView* ReviewView::celebration() const { return m_celebration; }

ReviewStartControl* ReviewView::completedStartControl() const { return m_completed->startControl(); }

// Requires the current index to lie within the cards, which refresh() has checked before choosing
// the card page.
void ReviewView::refreshCard() {
    const ReviewScreenState& s = *m_state;
    const ColorRoles& roles = AppTheme::current();
    const FlashCard& card = s.cards().at(s.currentIndex());
    const int fontSize = int(AppSettings::instance().reviewFontSize());
    const QString text = ReviewScreenState::displayText(card.front(), card.back(), s.showBack());
    // The third card showing its front gives 2_f. The key adds the card's id, the font size and
    // the theme's darkness, each of which changes how the card is drawn.
    const QString prefix = QStringLiteral("%1_%2").arg(s.currentIndex()).arg(s.showBack() ? 'b' : 'f');
    const QString key = QStringLiteral("%1_%2_%3_%4").arg(prefix, card.id()).arg(fontSize).arg(roles.dark);
    // The text is compared too, since an edit can change it under the same id. When both match,
    // the view is kept along with its scroll position, so toggling a panel or giving a rating does
    // not jump back to the top.
    if (key != m_shownKey || text != m_shownText) {
        m_shownKey = key;
        m_shownText = text;
        CardMarkdownStyle style = CardMarkdownStyle::fromTheme(roles, font());
        style.font.setPixelSize(fontSize);
        style.font.setBold(!s.showBack());
        style.text = s.showBack() ? roles.onSecondaryContainer : roles.onPrimaryContainer;
        m_cardView = new CardMarkdownView(text, style, prefix);
        // Centred in the scroll view while it fits.
        auto* holder = new QWidget;
        holder->setAttribute(Qt::WA_TranslucentBackground);
        holder->setStyleSheet(QStringLiteral("background: transparent;"));
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addStretch();
        holderLayout->addWidget(m_cardView);
        holderLayout->addStretch();
        // Later: the old side may be the widget whose click turned the card.
        if (QWidget* old = m_scroll->takeWidget()) {
            old->hide();
            old->deleteLater();
        }
        // setWidget() deletes a widget still in place at once, which is why the old one was taken
        // out first.
        m_scroll->setWidget(holder);
        holder->setFocusPolicy(Qt::NoFocus);
        // The constructor's sweep covered only the widgets that existed then, so each new card
        // view needs its own.
        for (QWidget* child : holder->findChildren<QWidget*>()) child->setFocusPolicy(Qt::NoFocus);
    }
    const QColor fill = AppTheme::reviewCardFill(roles, s.showBack());
    m_cardPanel->setColors(fill, hairline(roles));
    m_infoPanel->setColors(roles.dark ? withAlpha(QColor(0x1A, 0x1C, 0x1E), 0.8) : withAlpha(roles.surface, 0.9),
                           hairline(roles));

    // Toolbar.
    const ReviewButtonLook plain{withAlpha(roles.surface, 0.8), roles.onSurface};
    // Darkened where needed so the white icon stands out at 3:1.
    const ReviewButtonLook green{AppTheme::readableBehind(kGreen, Qt::white, AppTheme::kLargeContrast), Qt::white};
    for (Tool tool : {Tool::edit, Tool::skip, Tool::remove, Tool::larger, Tool::smaller}) {
        toolButton(tool)->setLooks(plain, green);
    }
    toolButton(Tool::keyboard)->setLook(plain);
    // An open panel gets one steady look; only the closed state has a hover variant.
    if (m_state->recorder().infoPanelVisible()) {
        toolButton(Tool::info)->setLook(green);
    } else {
        toolButton(Tool::info)->setLooks(plain, {withAlpha(kGreen, 0.5), Qt::white});
    }
    toolButton(Tool::zen)->setLook(s.zenMode() ? ReviewButtonLook{withAlpha(kAmber, 0.3), kAmber, kAmber, 1} : plain);
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    m_tooltips[int(Tool::zen)]->setMessage(s.zenMode() ? l10n.exitZenMode() : l10n.zenMode());
    m_fontSize->setText(QString::number(fontSize));
    QPalette sizePalette = m_fontSize->palette();
    sizePalette.setColor(QPalette::WindowText, roles.onSurface);
    m_fontSize->setPalette(sizePalette);

    // Rating row: the rating given last stays marked; the pointer raises and scales a button.
    const auto ratingLook = [&](int i, bool pressed, bool hovered) {
        // Hovering outweighs the mark: idle 0.2, marked 0.4, hovered 0.5, both 0.65. A marked
        // button therefore still changes under the pointer, and the border alphas climb in the
        // same order.
        const qreal fillAlpha = pressed && hovered ? 0.65 : hovered ? 0.5 : pressed ? 0.4 : 0.2;
        const qreal borderAlpha = pressed && hovered ? 0.95 : hovered ? 0.85 : pressed ? 0.8 : 0.4;
        const QColor accent = AppTheme::ratingColor(i);
        // The fill is translucent, so the label colour is worked out against the stacked result:
        // accent over card fill over surface.
        const QColor buttonFill = withAlpha(accent, fillAlpha);
        // White on the dark card; on the pale light card a dark shade of the accent.
        const QColor label = AppTheme::labelOn(AppTheme::over(buttonFill, AppTheme::over(fill, roles.surface)),
                                               roles.dark ? QColor(Qt::white) : accent);
        return ReviewButtonLook{buttonFill, label, withAlpha(accent, borderAlpha), 1.2, hovered ? kHoverScale : 1.0};
    };
    for (int i = 0; i < 4; ++i) {
        const bool pressed = s.pressedRating() == RatingUtil::values[i];
        // All four buttons refuse clicks while a rating is being processed.
        m_ratingButtons[i]->setTakesClicks(!s.isProcessingRating());
        m_ratingButtons[i]->setLooks(ratingLook(i, pressed, false), ratingLook(i, pressed, true));
    }

    m_speechRow->refresh();
    m_startControl->refresh();
    // A full layout ends every card refresh, because zen mode and the info panel change how much
    // room is left for the card.
    layoutCardPage();
}

void ReviewView::layoutCardPage() {
    const ReviewScreenState& s = *m_state;
    const int w = m_cardPage->width();
    const int h = m_cardPage->height();
    m_wide = ReviewScreenState::isWideSize(m_cardPage->size());
    const bool panel = m_state->recorder().infoPanelVisible();
    int top = 0;
    m_startControl->setVisible(!s.zenMode());
    if (!s.zenMode()) {
        // On a wide page of 1000 with the panel open, the bar is 680 wide from x 10. The card area
        // is 700, whose margins give the card the same 680, and the info panel takes 700 to 990.
        m_startControl->setGeometry(10, 8, qMax(0, w - 20 - (m_wide && panel ? 300 : 0)), 40);
        top = 48;
    }
    QRect area(0, top, w, h - top);
    m_infoPanel->setVisible(panel);
    // The cast holds because the constructor gave this panel exactly that effect.
    auto* shadow = static_cast<QGraphicsDropShadowEffect*>(m_infoPanel->graphicsEffect());
    if (m_wide) {
        if (panel) {
            area.setWidth(w - 300);
            m_infoPanel->setGeometry(w - 300, 8, 290, qMax(0, h - 16));
        }
        shadow->setColor(withAlpha(Qt::black, 0.10));
        shadow->setOffset(-2, 0);
    } else {
        if (panel) {
            area.setHeight(area.height() - 160);
            // On a narrow page 800 high outside zen mode, the area runs from 48 to 640 and the
            // card from 56 to 632. The info panel follows from 640 to 792, leaving 8 below it.
            m_infoPanel->setGeometry(10, h - 160, qMax(0, w - 20), 152);
        }
        shadow->setColor(withAlpha(Qt::black, 0.26));
        shadow->setOffset(0, -2);
    }
    m_cardPanel->setGeometry(area.adjusted(10, 8, -10, -8));
    // Called directly because setGeometry() sends no resize event when the size stays the same,
    // yet the speech row may have come or gone.
    layoutCardPanel();
}

void ReviewView::layoutCardPanel() {
    const int w = m_cardPanel->width();
    const int h = m_cardPanel->height();
    m_scroll->setGeometry(textArea());
    auto place = [](ReviewButton* button, int x, int y) { button->setGeometry(x, y, 28, 28); };
    place(toolButton(Tool::edit), 8, 8);
    place(toolButton(Tool::skip), 8, 44);
    place(toolButton(Tool::remove), 8, 80);
    place(toolButton(Tool::keyboard), 8, 116);
    place(toolButton(Tool::info), w - 36, 8);
    place(toolButton(Tool::zen), w - 36, 44);
    place(toolButton(Tool::larger), w - 36, 80);
    // Sits between the two size buttons, which end at 108 and begin at 132, with 4 pixels free on
    // either side.
    m_fontSize->setGeometry(w - 36, 112, 28, 16);
    place(toolButton(Tool::smaller), w - 36, 132);
    // A panel 432 wide gives slots of 100: the first button is drawn from 20 to 112 and the second
    // starts at 120, so 8 pixels separate them. Taking both edges from the slot keeps rounding
    // from adding up along the row.
    const qreal slot = (w - 32) / 4.0;
    for (int i = 0; i < 4; ++i) {
        const int left = 16 + int(slot * i) + 4;
        const int right = 16 + int(slot * (i + 1)) - 4;
        // Drawn 48 high at scale 1, with room to grow on hover.
        const QRectF drawn(left, h - 56, qMax(0, right - left), 48);
        const QPointF centre = drawn.center();
        const QSizeF room = drawn.size() * kHoverScale;
        // The widget is larger than the drawn button: 92 by 48 becomes 94.76 by 49.44 around the
        // same centre, rounded outwards to whole pixels.
        m_ratingButtons[i]->setGeometry(
            QRectF(centre.x() - room.width() / 2, centre.y() - room.height() / 2, room.width(), room.height())
                .toAlignedRect());
    }
    // Only once a speech engine was found.
    m_speechRow->setVisible(speechRowShown());
    m_speechRow->move((w - m_speechRow->width()) / 2, 8);
    // The controls are lifted above the scroll area, so they stay visible and clickable if a small
    // panel makes them overlap the text.
    m_speechRow->raise();
    for (ReviewButton* tool : m_tools) tool->raise();
    for (ReviewButton* button : m_ratingButtons) button->raise();
    m_fontSize->raise();
}

bool ReviewView::speechRowShown() const { return TTSService::availabilityNotifier().value(); }

QRect ReviewView::textArea() const {
    const int w = m_cardPanel->width();
    const int h = m_cardPanel->height();
    // The text keeps clear of the toolbar columns on both sides (buttons at 8..36 from each
    // edge), of the speech row above it and of the rating row below it.
    const int top = speechRowShown() ? 8 + ReviewSpeechRow::kHeight + 6 : 4;
    // In a panel of 500 by 600 with the speech row shown, top is 42 and the text gets 412 by 500
    // from x 44. The 58 is the rating row's 56 plus 2 of space.
    const QRect area(kTextInset, top, qMax(0, w - 2 * kTextInset), qMax(0, h - 58 - top));
    // While the keyboard help is shown the text steps aside: right of it or below it,
    // wherever it keeps more room.
    const QLabel* tip = m_tooltips[int(Tool::keyboard)]->bubble();
    if (!tip || !tip->parentWidget()) return area;
    // mapFrom() accepts only an ancestor of the card panel, so the bubble has to be parented to
    // one.
    const QRect tipRect(m_cardPanel->mapFrom(tip->parentWidget(), tip->geometry().topLeft()), tip->size());
    const QRect clear = tipRect.adjusted(-6, -6, 6, 6);
    if (!clear.intersects(area)) return area;
    QRect right = area;
    right.setLeft(clear.right() + 1);
    QRect below = area;
    below.setTop(clear.bottom() + 1);
    // The area is computed in 64 bits, and an empty remainder counts as 0. If the padded bubble
    // ends at x 240 and y 200 in the 412 by 500 area above, the right side keeps 215 by 500 and
    // the part below 412 by 341, so the text goes below. A tie goes to the right.
    auto room = [](const QRect& r) { return r.isValid() ? qint64(r.width()) * r.height() : 0; };
    const QRect best = room(right) >= room(below) ? right : below;
    // A bubble that leaves no room on either side yields an empty rectangle at the area's corner
    // instead of an invalid one.
    return best.isValid() ? best : QRect(area.topLeft(), QSize(0, 0));
}

bool ReviewView::eventFilter(QObject* watched, QEvent* event) {
    const bool onCard = shownPage() == Page::card;
    if (watched == m_state->focusNode()) {
        // The review keys belong to the card page alone; a key taken here is never a
        // shortcut of the window.
        if (event->type() == QEvent::ShortcutOverride && onCard &&
            ReviewScreenState::isReviewKey(static_cast<QKeyEvent*>(event)->key())) {
            // Accepting the override makes Qt deliver the key as an ordinary KeyPress, which the
            // next branch then handles.
            event->accept();
            return true;
        }
        // A key the state does not handle falls through to the focus node's normal processing.
        if (event->type() == QEvent::KeyPress && onCard && m_state->handleKeyEvent(*static_cast<QKeyEvent*>(event))) {
            return true;
        }
    } else if (watched == m_cardPage && event->type() == QEvent::Resize) {
        // Resizes behind another page can be skipped, since refreshCard() lays the page out when
        // the card returns.
        if (onCard) layoutCardPage();
    } else if (watched == m_cardPanel && event->type() == QEvent::Resize) {
        layoutCardPanel();
    } else if (watched == m_cardPanel && event->type() == QEvent::MouseButtonPress && onCard &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // A click anywhere on the card that nothing inside takes turns it.
        m_state->toggleShowBack();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
