#pragma once

// The search dialog's private steps that tests and benchmarks drive.
#include <QCoro/QCoroTask>

#include "dialogs/card_search_dialog.h"

class CardSearchDialogTestAccess {
public:
    explicit CardSearchDialogTestAccess(CardSearchDialog* dialog) : m_dialog(*dialog) {}

    QCoro::Task<void> runSearch(quint64 generation) { return m_dialog.runSearch(generation); }

private:
    CardSearchDialog& m_dialog;
};
