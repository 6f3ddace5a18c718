#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>

class AutoTooltipText;
class QLabel;
class QLineEdit;
class QPushButton;
class ToggleSwitch;

// The MCP clients the dialog has a configuration snippet for, by index.
inline constexpr int kMcpClientCount = 4;

// The snippet for client `index` (0 Claude, 1 Cursor, 2 Codex, 3 OpenCode) pointing at
// `port` as typed; empty outside 0..3.
QString mcpConfigForPlatform(int index, const QString& port);
// The client's configuration file as the dialog shows it; empty outside 0..3.
QString mcpConfigPathForPlatform(int index);
QString mcpClientName(int index);

// An outlined button with small text and a border in the primary colour at 40 %.
QPushButton* buildOutlinedButton(const QString& text, const QString& toolTip = {});

// The status line of both sections: a dot, green while the server runs, red while stopped,
// and the running port or "stopped".
class LocalApiStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit LocalApiStatusLine(QWidget* parent = nullptr);
    void setState(bool running, int port);
    bool running() const { return m_running; }
    QString text() const;
    QColor dotColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_label;
    bool m_running = false;
};

// The content of the integrations dialog: the port, the two switches, the extension and
// userscript downloads and the MCP client snippets. It reads the settings and the server's
// state afresh at every refresh and updates its controls in place, so typing in the port
// field keeps its focus and cursor.
class IntegrationsDialog : public QWidget {
    Q_OBJECT
public:
    explicit IntegrationsDialog(QWidget* parent = nullptr);

    static constexpr int kDefaultPort = 6868;

    // Reads the switches, the saved port and whether the server runs; shows them.
    void refresh();

    int selectedClient() const { return m_selectedClient; }
    QString portText() const;
    QString shownSnippet() const;

    QLineEdit* portField() const { return m_portField; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* restoreButton() const { return m_restore; }
    ToggleSwitch* extensionSwitch() const { return m_extensionSwitch; }
    ToggleSwitch* mcpSwitch() const { return m_mcpSwitch; }
    const std::array<LocalApiStatusLine*, 2>& statusLines() const { return m_status; }
    QPushButton* chromeButton() const { return m_chrome; }
    QPushButton* userscriptButton() const { return m_userscript; }
    QPushButton* chip(int index) const { return m_chips.at(index); }
    AutoTooltipText* pathLabel() const { return m_path; }
    QLabel* snippetLabel() const { return m_snippet; }
    QPushButton* copyButton() const { return m_copy; }

protected:
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildIntegrationSection(const QString& icon, const QString& title, ToggleSwitch* toggle,
                                      LocalApiStatusLine* status, const QString& description,
                                      QWidget* middle, QWidget* extra, QWidget* bottom,
                                      const QList<QPushButton*>& buttons);
    QWidget* buildPortRow();
    QWidget* buildChips();
    QWidget* buildSnippetBox();
    void applyColors();

    void savePort();
    void restoreDefaultPort();
    void copyConfig();

    QList<QWidget*> m_sections;
    QList<QLabel*> m_icons;
    QList<QString> m_iconNames;
    QList<QLabel*> m_descriptions;
    QLineEdit* m_portField = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_restore = nullptr;
    ToggleSwitch* m_extensionSwitch = nullptr;
    ToggleSwitch* m_mcpSwitch = nullptr;
    std::array<LocalApiStatusLine*, 2> m_status{};
    QPushButton* m_chrome = nullptr;
    QPushButton* m_userscript = nullptr;
    std::array<QPushButton*, kMcpClientCount> m_chips{};
    QWidget* m_snippetBox = nullptr;
    AutoTooltipText* m_path = nullptr;
    QLabel* m_snippet = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_copy = nullptr;
    int m_selectedClient = 0;
};

// Opens the integrations dialog on the window of `context`; does not wait for it to close.
void showIntegrationsDialog(QWidget* context);
