#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include "dialogs/data_hub_dialog.h"
#include "exchange/import_export_service.h"

class QWidget;

// Who shows an import preview: the group panel's data menu or the cloud backup list.
enum class ImportPreviewCaller { groupPanel, cloudBackup };

// The catalogue's "Unable to inspect package" followed by the reason, which has no text of
// its own in the catalogue.
QString unableToInspectText(const QString& reason);

// One ticked row per group of the report, with its card count.
QList<DataHubGroupItem> importPreviewRows(const DataPackageReport& report);

// The data hub's configuration for the preview of a file's report: rows (none for a
// snapshot), switches only where the file holds media or review logs, the selection report
// as report builder.
DataHubDialogConfig importPreviewConfig(const DataPackageReport& report, ImportPreviewCaller caller);

// Previews `file` without blocking the window and asks the user to confirm the import; nothing
// when the dialog was closed. A file that cannot be previewed shows "Unable to inspect
// package" with the reason and gives nothing.
QCoro::Task<std::optional<DataHubDialogResult>> showImportPreview(QWidget* context, QString file,
                                                                  ImportPreviewCaller caller);

// The save-location chooser of ImportExportService::deliverFile through the program's file
// dialogs.
ImportExportService::SaveLocationChooser fileDialogsSaveLocation(QString title);
