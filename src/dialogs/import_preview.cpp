/*
 * Turns an inspected data file into the configuration of the data hub dialog and opens that dialog
 * in import mode. showImportPreview() inspects the file first, then either reports the failure in
 * a snack bar or passes the report to importPreviewConfig(), where the caller and the package type
 * decide what is offered. The configuration carries a callback that works out a new report for the
 * groups selected.
 */
#include "dialogs/import_preview.h"

#include <QPointer>

#include "l10n/app_localizations.h"
#include "widgets/file_dialogs.h"
#include "widgets/settings_dialog_frame.h"

QString unableToInspectText(const QString& reason) {
    const QString text = AppLocalizations::of().unableToInspectPackage();
    return reason.isEmpty() ? text : text + QStringLiteral(": ") + reason;
}

QList<DataHubGroupItem> importPreviewRows(const DataPackageReport& report) {
    QList<DataHubGroupItem> rows;
    for (const QString& name : report.groups) rows.append({name, name, report.groupCardCounts.value(name), true});
    return rows;
}

DataHubDialogConfig importPreviewConfig(const DataPackageReport& report, ImportPreviewCaller caller) {
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    config.exportTarget = DataHubExportTarget::packageZip;
    // The caller matters as much as the type: a qbs file counts as a snapshot from the group
    // panel, but keeps its group rows when it comes from a cloud backup.
    const bool snapshot = caller == ImportPreviewCaller::groupPanel && report.packageType == DataPackageType::qbs;
    const bool text = report.packageType == DataPackageType::csv || report.packageType == DataPackageType::txt;
    config.isSnapshotImport = snapshot;
    config.groups = snapshot ? QList<DataHubGroupItem>{} : importPreviewRows(report);
    config.author = report.author;
    config.description = report.description;
    config.source = report.source;
    config.language = report.language;
    config.showCsvButton = !text;
    config.showPackageButton = !text;
    // A zip with 3 pictures and no logs offers media only. A qbs file from the group panel offers
    // neither, whatever its counts.
    const bool offered = caller == ImportPreviewCaller::cloudBackup || report.packageType == DataPackageType::zip;
    config.canIncludeMedia = offered && report.mediaCount > 0;
    config.canIncludeLogs = offered && report.logCount > 0;
    // A file that brings pictures or history is imported with them unless the user says no.
    config.includeMediaAtStart = config.canIncludeMedia;
    config.includeLogsAtStart = config.canIncludeLogs;
    // Captures copies, since the callback is kept in the config and outlives this call's
    // references.
    config.reportBuilder = [report,
                            snapshot](QStringList selected) -> QCoro::Task<std::optional<DataPackageReport>> {
        DataPackageReport out = ImportExportService::importSelectionReport(report, selected);
        // A snapshot has no rows to tick: its whole count stands.
        if (snapshot) out.cards = report.cards;
        co_return out;
    };
    return config;
}

QCoro::Task<std::optional<DataHubDialogResult>> showImportPreview(QWidget* context, QString file,
                                                                  ImportPreviewCaller caller) {
    // The widget may be destroyed while the inspection is awaited; a raw pointer would then
    // dangle. In that case the result is nullopt with no message shown.
    QPointer<QWidget> guard(context);
    const ImportExportService::Inspection inspected = co_await ImportExportService::inspectFile(file);
    if (!guard) co_return std::nullopt;
    if (!inspected.report) {
        showSnackBar(unableToInspectText(inspected.failure), true);
        co_return std::nullopt;
    }
    co_return co_await DataHubDialog::show(guard, importPreviewConfig(*inspected.report, caller));
}

ImportExportService::SaveLocationChooser fileDialogsSaveLocation(QString title) {
    return [title](QString suggestedName, QStringList fileTypes) {
        QList<FileFilter> filters;
        // The types double as the filter's label: "zip" and "csv" give "ZIP CSV". With no types
        // the filter list stays empty.
        if (!fileTypes.isEmpty()) filters.append({fileTypes.join(QLatin1Char(' ')).toUpper(), fileTypes});
        return FileDialogs::instance().saveFile(title, suggestedName, filters);
    };
}
