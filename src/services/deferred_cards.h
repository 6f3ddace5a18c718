#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Start-up opens its profile without reading the cards, so that the window shows before the
// longest step of the open; the cards are read after the first frame. Main thread only.
namespace DeferredCards {

// Opens `uid` like DatabaseService::init, with settings and schema but an empty card cache.
QCoro::Task<void> openWithoutCards(QString uid);
// True while the open profile's cards have not been read.
bool pending();
// Reads them (and starts what the open starts after them); nothing when none were left out.
// Asking DatabaseService::init for the open uid does the same.
QCoro::Task<void> load();

}  // namespace DeferredCards
