#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"

namespace {

// Shows catalogue texts the way every screen does: read them from the current catalogue
// and read them again when the language changes.
class TranslatedWidget : public QWidget {
public:
    TranslatedWidget() {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(m_label = new QLabel);
        layout->addWidget(m_buttons = new QDialogButtonBox(QDialogButtonBox::Cancel));
        connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &TranslatedWidget::retranslate);
        retranslate();
    }

    QString label() const { return m_label->text(); }
    QString cancelButton() const { return m_buttons->button(QDialogButtonBox::Cancel)->text(); }

private:
    void retranslate() {
        const AppLocalizations l10n = AppLocalizations::of();
        setWindowTitle(l10n.appTitle());
        m_label->setText(l10n.settings());
    }

    QLabel* m_label;
    QDialogButtonBox* m_buttons;
};

}  // namespace

TEST(LocaleSwitch, ShownWindowTakesTheNewLanguage) {
    LocalizationScope& scope = LocalizationScope::instance();
    const QString before = scope.localeSetting();
    scope.setLocaleSetting(QStringLiteral("en"));

    TranslatedWidget widget;
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    EXPECT_EQ(widget.windowTitle(), "quibbet");
    EXPECT_EQ(widget.label(), "Settings");
    EXPECT_EQ(widget.cancelButton().remove(u'&'), "Cancel");

    scope.setLocaleSetting(QStringLiteral("de"));
    QCoreApplication::processEvents();  // Qt's own controls retranslate on a posted event
    EXPECT_EQ(widget.label(), "Einstellungen");
    EXPECT_EQ(widget.cancelButton().remove(u'&'), "Abbrechen");

    scope.setLocaleSetting(QStringLiteral("zh_TW"));
    QCoreApplication::processEvents();
    EXPECT_EQ(widget.label(), QString::fromUtf8("設定"));
    EXPECT_EQ(widget.cancelButton().remove(u'&'), QString::fromUtf8("取消"));
    EXPECT_EQ(widget.windowTitle(), "quibbet");

    // A language Qt has no texts for keeps Qt's English controls and drops the previous ones.
    scope.setLocaleSetting(QStringLiteral("hi"));
    QCoreApplication::processEvents();
    EXPECT_EQ(widget.label(), AppLocalizations::delegate.load(AppLocale(QStringLiteral("hi"))).settings());
    EXPECT_EQ(widget.cancelButton().remove(u'&'), "Cancel");

    scope.setLocaleSetting(before);
}
