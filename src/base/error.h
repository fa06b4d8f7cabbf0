#pragma once
// Errors are values. An Error carries the full message shown to the user and the set of error
// kinds it belongs to. A kind is a fixed sentinel (its address is its identity, its text is fixed)
// and stays recognisable however often the error is wrapped with context.
// Thread-compatible: an Error is an immutable value once built.
#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// A sentinel error kind. Declare kinds as `inline constexpr ErrorKind ErrX{"text"};` so that each
// has one address in the whole program.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  // An empty error ("unknown error"); exists because result types default-construct errors.
  Error() = default;
  // An error of `kind` whose message is the kind's own text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): lets `return ErrX;` work
  // An error of `kind` with its own message (for kinds whose text is only the gist).
  Error(const ErrorKind& kind, std::string message);
  // A plain error without a kind.
  static Error Msg(std::string message);

  const std::string& message() const { return message_; }
  // True when this error, or anything it wraps, is of `kind`.
  bool Is(const ErrorKind& kind) const;

  // "context: message", keeping kinds and detail.
  Error Wrap(std::string_view context) const;
  // Replaces the first "%w" in `format` with the message, keeping kinds and detail.
  Error Wrapf(std::string_view format) const;
  // Adds `kind` to the kinds this error is recognised as; the message stays.
  Error Also(const ErrorKind& kind) const;

  // A typed detail value travels with the error through every wrap (for errors that carry data,
  // such as a displacement notice). As<T>() returns nullptr when no detail of type T is held.
  template <typename T>
  Error WithDetail(T detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }
  template <typename T>
  const T* As() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

 private:
  std::string message_ = "unknown error";
  std::vector<const ErrorKind*> kinds_;
  std::shared_ptr<const std::any> detail_;
};

}  // namespace base
