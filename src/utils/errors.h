#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

// Failures carry a text; they cross co_await and are turned into messages by screens.
class QuibbetError : public std::runtime_error {
public:
    explicit QuibbetError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A value of the wrong kind where a record reader needs a specific kind.
class TypeError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// A number outside the range a record can hold.
class RangeError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// An argument the operation refuses.
class ArgumentError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// A named thing (a group, a card) that does not exist.
class NotFoundError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// An operation called in a state that does not allow it.
class StateError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// A file or directory operation that failed.
class FileSystemError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

// The text a failure shows: our own message, else what() of a standard exception.
inline QString errorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const QuibbetError*>(&error)) return own->message();
    return QString::fromUtf8(error.what());
}

inline QString errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
