#pragma once

// The card list's private steps that tests drive.
#include <QCoro/QCoroTask>

#include "screens/cards_management_screen.h"

class GroupManageContentTestAccess {
public:
    explicit GroupManageContentTestAccess(GroupManageContent* content) : m_content(*content) {}

    QCoro::Task<void> runSearch(QString query) { return m_content.runSearch(std::move(query)); }

private:
    GroupManageContent& m_content;
};
