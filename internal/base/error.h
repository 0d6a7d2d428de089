// Errors as values: a message, an optional wrapped cause and a kind that callers test
// through any amount of wrapping.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ironwharf::base {

enum class Kind {
  Plain,
  Fatal,          // ends a run without reconnecting
  EndOfData,      // a clean end of a stream
  UnexpectedEnd,  // a stream ended inside a unit that had begun
  Timeout,        // a deadline passed
  Closed,         // the thing was closed
  Canceled,       // a stop signal fired without a cause of its own
};

class Error {
 public:
  Error() = default;  // success

  static Error New(std::string text, Kind kind = Kind::Plain);
  // "context: cause", keeping the cause attached. Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause, Kind kind = Kind::Plain);
  // A new error whose text is exactly `text` but which keeps `cause` attached (for messages
  // that name their cause in their own words).
  static Error WithCause(std::string text, const Error& cause, Kind kind = Kind::Plain);

  static Error EndOfData();  // "EOF"
  static Error UnexpectedEnd();  // "unexpected EOF"

  const std::string& Text() const;
  Kind GetKind() const;
  const Error* Cause() const;
  // True when this error or any error it wraps has the kind.
  bool Is(Kind kind) const;
  explicit operator bool() const { return rep_ != nullptr; }

  // A value attached to the error for callers that know what to look for (for example the
  // answer to a refused WebSocket upgrade). Searched through the cause chain.
  Error WithDetail(std::any detail) const;
  template <class T>
  const T* Detail() const {
    for (const Error* e = this; e && *e; e = e->Cause()) {
      if (const T* d = std::any_cast<T>(&e->rep_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string text;
    Kind kind = Kind::Plain;
    std::shared_ptr<const Error> cause;
    std::any detail;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ironwharf::base
