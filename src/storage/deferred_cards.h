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
// Completes once the open profile's cards are in the cache: at once unless an open left them
// out and they have not been read yet. Whatever counts the cached cards waits for this.
QCoro::Task<void> whenRead();

}  // namespace DeferredCards
