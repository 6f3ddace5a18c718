/*
 * Serves canned HTTP answers over loopback, driven by Qt signals, so nothing is accepted or
 * answered unless the event loop of the creating thread runs. A request is gathered per socket
 * until its blank line arrives, counted under its path and answered from the route table. The
 * route's flags decide whether the answer ends, misstates its length or never comes. Code that
 * refuses loopback hosts needs allowDownloads() first; the destructor withdraws that permission.
 */
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "utils/web_destination.h"

// A small HTTP/1.1 server on 127.0.0.1 answering from a table of paths.
class ImageServer {
public:
    // When several modes are set, stall wins, then streamed, then endless, and the last two ignore
    // the body. For the length header, streamed comes before declaredLength, and that before the
    // body's size.
    struct Answer {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QByteArray location;
        bool stall = false;          // read the request, never answer
        bool holdOpen = false;       // send the body without a length and keep the connection
        qint64 declaredLength = -1;  // a Content-Length that differs from the body
        bool endless = false;        // a body without a length that never ends
        qint64 streamed = -1;        // a body of this many bytes, with its length, written as the socket drains

        static Answer ok(QByteArray type, QByteArray body) {
            Answer a;
            a.contentType = std::move(type);
            a.body = std::move(body);
            return a;
        }
        static Answer redirect(QByteArray location) {
            Answer a;
            a.status = 302;
            a.location = std::move(location);
            return a;
        }
    };

    ImageServer() {
        // The system picks a free port, so several servers can run side by side.
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++m_connections;
                // A request may arrive in pieces; this buffer collects them and is freed with its
                // socket.
                auto* request = new QByteArray;
                QObject::connect(socket, &QObject::destroyed, [request] { delete request; });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    request->append(socket->readAll());
                    if (!request->contains("\r\n\r\n")) return;
                    // "GET /a.png?x=1 HTTP/1.1" gives "/a.png?x=1", and the query is cut off
                    // before the lookup, so the route is "/a.png".
                    const QByteArray path = request->split(' ').value(1);
                    request->clear();
                    answer(socket, QString::fromLatin1(path).section('?', 0, 0));
                });
            }
        });
    }

    ~ImageServer() {
        if (m_allowed) WebDestination::allowLoopbackPortsForTesting({});
    }

    // The program downloads from public hosts only: this lets it reach the server (and the
    // further loopback ports given).
    void allowDownloads(QList<int> alsoPorts = {}) {
        alsoPorts.append(port());
        WebDestination::allowLoopbackPortsForTesting(alsoPorts);
        m_allowed = true;
    }

    int port() const { return m_server.serverPort(); }
    // Connections the server accepted so far.
    int connections() const { return m_connections; }
    // Body bytes of a streamed answer handed to the socket so far.
    qint64 bytesStreamed() const { return m_streamed; }

    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    void route(const QString& path, Answer answer) { m_routes.insert(path, std::move(answer)); }
    int hits(const QString& path) const { return m_hits.value(path); }

private:
    void answer(QTcpSocket* socket, const QString& path) {
        // Counted before the lookup, so unknown paths and stalled requests are hits too.
        ++m_hits[path];
        const Answer a = m_routes.value(path, [] { Answer a = Answer::ok("text/plain", "not found"); a.status = 404; return a; }());
        if (a.stall) return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " X\r\n";
        if (!a.contentType.isEmpty()) head += "Content-Type: " + a.contentType + "\r\n";
        if (!a.location.isEmpty()) head += "Location: " + a.location + "\r\n";
        if (a.streamed >= 0) {
            head += "Content-Length: " + QByteArray::number(a.streamed) + "\r\n";
        } else if (a.declaredLength >= 0) {
            head += "Content-Length: " + QByteArray::number(a.declaredLength) + "\r\n";
        } else if (!a.holdOpen && !a.endless) {
            head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        if (a.streamed >= 0) {
            socket->write(head);
            // Shared because connect() copies the lambda: the local one and the signal's copy must
            // count down the same number.
            auto left = std::make_shared<qint64>(a.streamed);
            auto more = [this, socket, left] {
                constexpr qint64 chunk = 256 * 1024;
                // Queues 256 KiB at a time while less than 1 MiB waits in the socket, which bounds
                // the memory used. For 600 KiB the pieces are 256, 256 and 88 KiB; the connection
                // closes once the last has drained.
                while (*left > 0 && socket->state() == QAbstractSocket::ConnectedState &&
                       socket->bytesToWrite() < 4 * chunk) {
                    const qint64 n = std::min(chunk, *left);
                    socket->write(QByteArray(n, 'a'));
                    *left -= n;
                    m_streamed += n;
                }
                if (*left == 0 && socket->bytesToWrite() == 0) socket->disconnectFromHost();
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
            more();
            return;
        }
        if (a.endless) {
            socket->write(head);
            const QByteArray chunk(256 * 1024, 'x');
            // The same limit without an end: it stops writing once the socket is no longer
            // connected.
            auto more = [socket, chunk] {
                while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 4 * chunk.size())
                    socket->write(chunk);
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
            more();
            return;
        }
        socket->write(head + a.body);
        // A declared length keeps the connection open: with 10 bytes of body and 1000 declared,
        // the client waits for 990 more instead of seeing a close.
        if (!a.holdOpen && a.declaredLength < 0) socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QString, Answer> m_routes;
    QHash<QString, int> m_hits;
    int m_connections = 0;
    qint64 m_streamed = 0;
    bool m_allowed = false;
};
