#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "utils/value_notifier.h"

class PasteControl;
class PopupMenu;
class QHBoxLayout;
class RoundedButton;
class SplitLineGlow;
class SplitLineIndicator;
struct ColorRoles;

// One line of the text as the text area shows it: its 0-based index, its top in the text
// area's viewport and its full height (all of its wrapped rows).
struct VisibleLine {
    int index = 0;
    qreal top = 0;
    qreal height = 0;
    bool operator==(const VisibleLine&) const = default;
};

// The text control of the editor: a plain text area with its line-number column in the
// left viewport margin and the split line drawn over it.
class FastPasteTextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kGutterWidth = 56;

    explicit FastPasteTextArea(QWidget* parent = nullptr);

    // The lines shown now, top to bottom; empty while the text is empty.
    QList<VisibleLine> visibleLines() const;
    // The baseline of a line's first row, in viewport coordinates.
    qreal firstRowBaseline(int index) const;

    SplitLineIndicator* gutter() const { return m_gutter; }
    SplitLineGlow* splitLine() const { return m_glow; }

signals:
    // The lines shown changed place (typing, scrolling, wrapping, resizing).
    void linesChanged();
    // Ctrl+V (or the platform's paste key) with an image on the clipboard.
    void imagePasteRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    SplitLineIndicator* m_gutter;
    SplitLineGlow* m_glow;
};

// The line-number column: front lines in the primary colour, the first back line in the
// tertiary one, the rest faint. A click on a line's number moves the split to that line.
class SplitLineIndicator : public QWidget {
    Q_OBJECT
public:
    explicit SplitLineIndicator(FastPasteTextArea* area);

    // The column's fill over the surface, and the colour of line `index`'s number on it (the
    // lines before the split, the split line, the lines after it), each readable at 4.5:1.
    static QColor columnColor(const ColorRoles& roles);
    static QColor numberColor(const ColorRoles& roles, int index, int splitIndex);

    void setSplitIndex(int splitIndex);
    int splitIndex() const { return m_splitIndex; }
    // Reads the visible lines again; repaints when they or the split changed.
    void refresh();
    const QList<VisibleLine>& lines() const { return m_lines; }

signals:
    // The 0-based index of the clicked line.
    void splitChanged(int lineIndex);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    FastPasteTextArea* m_area;
    QList<VisibleLine> m_lines;
    int m_splitIndex = 1;
};

// The glowing bar between the front and the back. It lets every pointer event through.
class SplitLineGlow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGlowReach = 8;
    explicit SplitLineGlow(QWidget* parent);
    // The bar 2 high at y + 1 across the parent's full width.
    void placeAt(qreal y);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The card editor: both sides of a card are written into one text area, and a click on a
// line number divides them (that line becomes the first line of the back). The two sides
// go to controllers the caller owns; a toolbar holds the media buttons, the place of the
// paste control and the submit button with its group menu. Ctrl+Enter and Ctrl+S submit;
// Tab types a tab, Ctrl+Tab and Shift+Tab leave the text, which comes first in the focus
// chain, followed by submit, group, media and paste buttons.
class FastPasteEditor : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        // Receive the sides after every change; owned by the caller. The front's own text is
        // read only at start, to find the initial split when initialSplitIndex is none.
        Notifier<QString>* frontController = nullptr;
        Notifier<QString>* backController = nullptr;
        QString hint;                          // placeholder of the empty text area
        QString submitLabel;                   // submit text while selectedGroup is none
        std::optional<QString> selectedGroup;  // group to start on; labels the submit button
        std::function<void(const QString&)> onGroupChanged;
        std::function<void(const QString& text, bool isOverwrite)> onQuickPaste;
        std::function<void()> onSubmit;  // both sides are filled
        std::optional<QString> initialText;
        std::optional<int> initialSplitIndex;
    };

    static constexpr int kToolbarHeight = 40;
    static inline const QString kNewGroupValue = QStringLiteral("__new_group__");
    // Image extensions stored as they are; any other becomes "png".
    static const QStringList kImageExtensions;
    static const QStringList kAudioExtensions;

    explicit FastPasteEditor(Fields fields, QWidget* parent = nullptr);
    ~FastPasteEditor() override;

    const Fields& fields() const { return m_fields; }
    // The caller's new fields: a changed selectedGroup is taken over, a changed initialText
    // or initialSplitIndex is loaded again (an empty text loads nothing).
    void setFields(Fields fields);

    // Derived values of a text.
    static int effectiveLineCount(const QString& text);
    static int maxSplitIndex(const QString& text);
    static QString getExt(const QString& fileName);

    QString text() const { return m_mainController; }
    int splitIndex() const { return m_splitIndex; }
    // Where the split line was drawn last, in the text area's coordinates; none before the
    // first time.
    std::optional<qreal> splitLineTop() const { return m_splitLineTop; }
    QString selectedGroupName() const { return m_selectedGroup; }
    // The groups of the selector and the one it stands on.
    QStringList groupList() const;
    QString shownGroup() const;

    FastPasteTextArea* textArea() const { return m_textArea; }
    RoundedButton* mediaButton() const { return m_mediaButton; }
    RoundedButton* audioButton() const { return m_audioButton; }
    RoundedButton* submitButton() const { return m_submitButton; }
    RoundedButton* groupButton() const { return m_groupButton; }
    QWidget* submitRow() const { return m_submitRow; }
    // The row of media, paste and submit controls above the text.
    QWidget* toolbar() const { return m_toolbar; }
    // The toolbar's place for the paste control, and the control in it.
    QHBoxLayout* pasteControlSlot() const { return m_pasteSlot; }
    PasteControl* pasteControl() const { return m_pasteControl; }

    // Replaces the whole text as one undoable step, the cursor at its end; the split keeps
    // its value, bounded to the new text.
    void replaceText(const QString& text);
    // Inserts at the cursor, after a line break when the text before does not end in one.
    void insertMarkdown(const QString& text);
    // Moves the split so that `lineIndex` is the first line of the back, bounded to the text.
    void setSplitLineIndex(int lineIndex);
    // Makes `name` the group the submit stores into, as a choice in the selector does.
    void onGroupSelected(const QString& name);
    // The editor's messages, also those of its paste control.
    void showStatusSnackBar(const QString& message, bool isError = false);

signals:
    // The split moved (by a click, a call or a text that no longer reaches it).
    void splitIndexChanged(int splitIndex);
    // The user chose another group in the selector.
    void selectedGroupChanged(const QString& name);

protected:
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void buildView();
    QList<QWidget*> tabOrder() const;
    void retranslate();
    QString getSubmitLabel() const;
    void updateSubmitLabel();
    void handleSubmit();
    PopupMenu* openGroupMenu();
    QCoro::Task<void> showNewGroupDialog();
    PopupMenu* openMediaMenu();
    QCoro::Task<void> pickLocalImage();
    QCoro::Task<void> insertImageUrl();
    QCoro::Task<void> pickLocalAudio();
    void onEditorChanged();
    void syncControllers();
    void applyInitialContentIfNeeded();
    void setInitialMainText(const QString& text, int split);
    void scheduleInitialContent();
    int defaultSplitIndexFromControllers() const;
    void handleIndicatorChange();
    void setSplitIndex(int splitIndex);
    void writeSides(const QString& front, const QString& back);

    Fields m_fields;
    // The whole text, mirrored from the text area after every change.
    QString m_mainController;
    QString m_selectedGroup;
    int m_splitIndex = 1;
    bool m_initialContentApplied = false;
    std::optional<qreal> m_splitLineTop;

    FastPasteTextArea* m_textArea = nullptr;
    RoundedButton* m_mediaButton = nullptr;
    RoundedButton* m_audioButton = nullptr;
    RoundedButton* m_submitButton = nullptr;
    RoundedButton* m_groupButton = nullptr;
    QWidget* m_submitRow = nullptr;
    QWidget* m_toolbar = nullptr;
    QHBoxLayout* m_pasteSlot = nullptr;
    PasteControl* m_pasteControl = nullptr;
};
