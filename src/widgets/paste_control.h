#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class FastPasteEditor;
class PopupMenu;
class ProgressIndicator;
class RoundedButton;

// How a paste fills the editor: after its text, in place of it, or in place of it and stored
// at once as a card of the selected group.
enum class PasteMode { append, overwrite, overwriteAndSave };

// The paste control of the quick-paste editor's toolbar: the paste button, a divider and the
// arrow of the mode menu. One click fills the editor from the clipboard: an image is stored as
// media and its reference inserted at the cursor; anything else becomes Markdown text put in
// by the chosen mode. The mode is kept across runs in the global configuration.
class PasteControl : public QWidget {
    Q_OBJECT
public:
    static inline const QString kPasteModeKey = QStringLiteral("_pasteMode");

    explicit PasteControl(FastPasteEditor* editor);
    ~PasteControl() override;

    static QString modeName(PasteMode mode);
    static std::optional<PasteMode> modeFromName(const QString& name);

    PasteMode pasteMode() const { return m_pasteMode; }
    bool isPasting() const { return m_isPasting; }
    RoundedButton* pasteButton() const { return m_pasteButton; }
    RoundedButton* modeButton() const { return m_modeButton; }
    ProgressIndicator* progress() const { return m_progress; }

    // The mode menu below the arrow.
    PopupMenu* openPasteMenu();
    void selectPasteMode(PasteMode mode);
    // Does nothing while a paste runs.
    QCoro::Task<void> handlePaste();
    // The image half of a paste, for Ctrl+V of a clipboard image in the text: the same media
    // path and messages as the button. Does nothing while a paste runs.
    QCoro::Task<void> pasteImage();

    // How many pastes are under way in the whole program, also of editors already gone.
    static int pastesRunning();

signals:
    void pastingChanged(bool isPasting);

private:
    void loadPasteMode();
    QCoro::Task<void> smartPasteImage();
    QCoro::Task<void> pasteText(PasteMode mode);
    void applyQuickPasteText(const QString& text, bool isOverwrite = false, bool notify = true);
    QCoro::Task<void> autoSaveFromClipboard(QString text);
    void setPasting(bool pasting);
    void updateLook();
    void retranslate();

    FastPasteEditor* m_editor;
    PasteMode m_pasteMode = PasteMode::overwrite;
    bool m_isPasting = false;
    RoundedButton* m_pasteButton = nullptr;
    RoundedButton* m_modeButton = nullptr;
    ProgressIndicator* m_progress = nullptr;
};
