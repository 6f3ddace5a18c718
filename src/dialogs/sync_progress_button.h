#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>

#include <optional>

#include "l10n/app_localizations.h"

class QVariantAnimation;
class SyncService;

// The header's live sync pill: a dot (grey offline, red after a failed run, green otherwise)
// with "Synced <when>", or while any task holds the engine's lock a ring (measured when the
// engine publishes a fraction, endless otherwise) with the phase. It follows the engine's
// notifiers on its own; a click while idle asks for a manual sync, a click while busy does
// nothing.
class SyncProgressButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class State { offline, failed, synced, busy };

    static constexpr int kHeight = 30;
    static constexpr int kMinWidth = 140;
    static constexpr int kMaxWidth = 300;
    static constexpr int kFillMs = 400;
    static constexpr qint64 kClockRefreshMs = 60'000;

    explicit SyncProgressButton(SyncService* service = nullptr, QWidget* parent = nullptr);

    // The catalogue's label of a phase the engine publishes; any other text as it is.
    static QString localizeSyncPhase(const QString& phase, const AppLocalizations& l10n);

    State state() const { return m_state; }
    bool isBusy() const { return m_state == State::busy; }
    // What the ring shows while busy: the fraction, or none for the endless turn.
    std::optional<double> fraction() const { return m_fraction; }
    bool isBackup() const { return m_backup; }
    QColor dotColor() const;
    QColor ringColor() const;
    // Where the fill behind the pill is heading, and the animation that takes it there.
    QColor targetFill() const { return m_targetFill; }
    QColor currentFill() const { return m_fill; }
    QVariantAnimation* fillAnimation() const { return m_fillAnimation; }
    QVariantAnimation* spinAnimation() const { return m_spin; }
    // The text as drawn now (cut to the width).
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void stateChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void onClicked();

    QPointer<SyncService> m_service;
    State m_state = State::synced;
    std::optional<double> m_fraction;
    bool m_backup = false;
    QColor m_fill{Qt::transparent};
    QColor m_targetFill{Qt::transparent};
    QVariantAnimation* m_fillAnimation;
    QVariantAnimation* m_spin;
    bool m_hovered = false;
};
