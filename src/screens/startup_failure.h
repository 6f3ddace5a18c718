#pragma once

#include <QString>

#include <exception>
#include <memory>

class QMessageBox;

// What the user sees when start-up failed: which file, what is wrong with it and what to do,
// in the catalogue's current language.
QString startupFailureText(const std::exception_ptr& failure);

// The message box that says it, in the theme the stored settings ask for (and following the
// desktop's colours while it is shown when that theme is "system").
std::unique_ptr<QMessageBox> makeStartupFailureBox(const QString& text);
