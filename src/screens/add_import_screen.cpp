#include "screens/add_import_screen.h"

AddImportScreen::AddImportScreen(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("addImportScreen")); }
