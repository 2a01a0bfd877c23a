// The exception whose message is what the user reads.
#pragma once
#include <exception>
#include <string>

namespace VQ {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    // Names the failing operation and its cause: "what: detail".
    Exception(const std::string& what, const std::string& detail) : message_(what + ": " + detail) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    std::string message_;
};

// Thrown when the user cancels a render; carries nothing.
struct Interrupted {};

} // namespace VQ
