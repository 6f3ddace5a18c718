/*
 * Thin static forwarders let code outside the service run its inner steps one at a time, with no
 * logic of their own. A conflict map is keyed by position in the card list, so the list given to
 * the resolve step must be in the order the map was built from.
 */
#pragma once

// The private steps of the card text service that tests, the CSV fuzz target and the
// duplicate-check benchmark drive.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "exchange/text_service.h"
#include "models/flash_card.h"

class TextServiceTestAccess {
public:
    static QCoro::Task<ConflictMap> buildContentConflictMap(QList<FlashCard> cards) {
        return TextService::buildContentConflictMap(std::move(cards));
    }
    static QCoro::Task<ImportSummary> resolveAndExecuteConflicts(QList<FlashCard> cards, ConflictMap conflicts,
                                                                 OnConflictCheck onConflictCheck = {}) {
        // This wrapper is not a coroutine; it moves its arguments into the service's call and
        // hands back that task.
        return TextService::resolveAndExecuteConflicts(std::move(cards), std::move(conflicts),
                                                       std::move(onConflictCheck));
    }
    static CsvRead readCsvContent(const CsvParseRequest& request) { return TextService::readCsvContent(request); }
    static QCoro::Task<QString> saveToConfigDir(QString fileName, QString content) {
        return TextService::saveToConfigDir(std::move(fileName), std::move(content));
    }
    static QString formatTimestamp(qint64 ms) { return TextService::formatTimestamp(ms); }
};
