#pragma once
// The program's error type: errors travel as exceptions whose message is the
// text the user sees (UTF-8).
#include <QString>
#include <stdexcept>
#include <string>

namespace kelvaro {

class EError : public std::runtime_error {
public:
    explicit EError(const std::string& message) : std::runtime_error(message) {}
    explicit EError(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit EError(const char* message) : std::runtime_error(message) {}
};

// The message text of an escaping error.
inline QString ErrorMessage(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

}  // namespace kelvaro
