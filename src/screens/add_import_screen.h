#pragma once

#include <QWidget>

// The Cards section. So far an empty page.
class AddImportScreen : public QWidget {
    Q_OBJECT
public:
    explicit AddImportScreen(QWidget* parent = nullptr);
};
