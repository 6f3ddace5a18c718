#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QLabel>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "exchange/import_export_service.h"

class AutoTooltipText;
class DataHubLinkText;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;
class ProgressIndicator;
class ToggleSwitch;

// "export" is a keyword, so both values carry a suffix.
enum class DataHubMode { exportData, importData };
enum class DataHubExportTarget { packageZip, snapshot };
// Callers switch on the index: keep the order.
enum class DataHubAction { importConfirm = 0, exportCsv = 1, exportZip = 2, exportQbs = 3 };

// One selectable group row.
struct DataHubGroupItem {
    QString name;   // returned in the result
    QString label;  // shown
    qint64 cards = 0;
    bool selected = true;
    bool operator==(const DataHubGroupItem&) const = default;
};

// What the caller gives the dialog.
struct DataHubDialogConfig {
    using ReportBuilder = std::function<QCoro::Task<std::optional<DataPackageReport>>(QStringList groupNames)>;

    DataHubMode mode = DataHubMode::exportData;
    ReportBuilder reportBuilder;
    QList<DataHubGroupItem> groups;
    DataHubExportTarget exportTarget = DataHubExportTarget::packageZip;
    QString author;
    QString description;
    QString source;
    QString language;
    bool isSnapshotImport = false;
    bool showCsvButton = true;
    bool showPackageButton = true;
    bool canIncludeMedia = false;
    bool canIncludeLogs = false;
    // Where the switches start when offered.
    bool includeMediaAtStart = false;
    bool includeLogsAtStart = false;
};

// The user's choice.
struct DataHubDialogResult {
    DataHubAction action = DataHubAction::importConfirm;
    QStringList selectedGroups;
    QString language;
    QString source;
    QString description;
    bool includeMedia = false;
    bool includeLogs = false;
    bool operator==(const DataHubDialogResult&) const = default;
};
Q_DECLARE_METATYPE(DataHubDialogResult)

// Shows what an export or import holds, lets the user tick groups and switches and answers
// the choice. It imports and exports nothing itself. The summary follows the ticked groups
// through the caller's report builder; only the newest answer is shown.
class DataHubDialog : public QWidget {
    Q_OBJECT
public:
    explicit DataHubDialog(DataHubDialogConfig config, QWidget* parent = nullptr);
    ~DataHubDialog() override;

    static constexpr qreal kMaxWidth = 400;
    static constexpr qreal kMaxHeight = 800;
    static constexpr qreal kHeightShare = 0.9;
    static constexpr int kHeightAnimationMs = 200;
    static constexpr int kLabelColumn = 90;

    // Opens the dialog on the dialog host of `context`'s window; nothing when it was closed
    // without a choice (or there is no host).
    using QWidget::show;
    static QCoro::Task<std::optional<DataHubDialogResult>> show(QWidget* context, DataHubDialogConfig config);

    // "0"; "2 (A, B)"; "5 (A, B, C...)".
    static QString groupsText(const QStringList& names);
    // The summary's type: the snapshot text, the report's type in capitals, or "DATA".
    QString typeText() const;

    const QList<DataHubGroupItem>& groups() const { return m_groups; }
    const std::optional<DataPackageReport>& report() const { return m_report; }
    bool isLoading() const { return m_loading; }
    QStringList selectedGroupIds() const;
    bool canConfirmImport() const;

    QLabel* typeLabel() const { return m_type; }
    QLabel* cardsLabel() const { return m_cards; }
    AutoTooltipText* groupsLabel() const { return m_groupsText; }
    QLabel* mediaLabel() const { return m_media; }
    QLabel* logsLabel() const { return m_logs; }
    ProgressIndicator* progress() const { return m_progress; }
    ToggleSwitch* mediaSwitch() const { return m_mediaSwitch; }
    ToggleSwitch* logsSwitch() const { return m_logsSwitch; }
    QWidget* descriptionBox() const { return m_descriptionBox; }
    QLineEdit* field(int index) const;  // 0 language, 1 source, 2 description; export only
    DataHubLinkText* readOnlyText(int index) const;  // import only; none when the text is empty
    QScrollArea* groupList() const { return m_list; }
    QList<QCheckBox*> rowChecks() const { return m_rowChecks; }
    QWidget* warningBox() const { return m_warningBox; }
    QCheckBox* acknowledgeBox() const { return m_ack; }
    QPushButton* importButton() const { return m_importButton; }
    QPushButton* csvButton() const { return m_csvButton; }
    QPushButton* packageButton() const { return m_packageButton; }
    QVariantAnimation* heightAnimation() const { return m_heightAnimation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void reportChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildSummary(QVBoxLayout* column);
    void buildDescription(QVBoxLayout* column);
    void buildGroups(QVBoxLayout* column);
    void buildActions(QVBoxLayout* column);
    QWidget* buildRow(int index);
    void refreshReport();
    void toggleGroup(int index);
    void showReport();
    void updateButtons();
    void finishWith(DataHubAction action);
    void onImportConfirm();
    void onExportCsv();
    void onExportZipOrQbs();
    bool needsSnapshotAck() const;
    int wantedHeight() const;
    void followContentHeight();

    DataHubDialogConfig m_config;
    QList<DataHubGroupItem> m_groups;
    std::optional<DataPackageReport> m_report;
    bool m_loading = true;
    quint64 m_requests = 0;
    bool m_snapshotAck = false;

    QWidget* m_body = nullptr;
    QLabel* m_type = nullptr;
    QLabel* m_cards = nullptr;
    ProgressIndicator* m_progress = nullptr;
    AutoTooltipText* m_groupsText = nullptr;
    QLabel* m_media = nullptr;
    QLabel* m_logs = nullptr;
    ToggleSwitch* m_mediaSwitch = nullptr;
    ToggleSwitch* m_logsSwitch = nullptr;
    QWidget* m_descriptionBox = nullptr;
    QList<QLineEdit*> m_fields;  // languageController, sourceController, descriptionController
    QList<DataHubLinkText*> m_readOnly;
    QScrollArea* m_list = nullptr;
    QList<QCheckBox*> m_rowChecks;
    QWidget* m_warningBox = nullptr;
    QCheckBox* m_ack = nullptr;
    QPushButton* m_importButton = nullptr;
    QPushButton* m_csvButton = nullptr;
    QPushButton* m_packageButton = nullptr;
    QVariantAnimation* m_heightAnimation = nullptr;
    int m_shownHeight = -1;
};

// A read-only package text: plain text with its web addresses as links, at most `maxLines`
// lines cut with an ellipsis. Only addresses that parse as http or https become links; a
// click hands the address to the desktop's browser.
class DataHubLinkText : public QLabel {
    Q_OBJECT
public:
    DataHubLinkText(const QString& text, int maxLines, QWidget* parent = nullptr);

    QString plainText() const { return m_text; }
    // The addresses the links open, in order.
    QStringList linkTargets() const;
    // The rich text shown for a width: every character escaped, links marked.
    QString richTextFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Piece {
        QString text;
        QString address;  // empty for plain text
    };
    QList<Piece> pieces() const;
    int cutAt(int width, bool* cut) const;
    void relayout();

    QString m_text;
    int m_maxLines;
    int m_laidOutWidth = -1;
};
