/*
 * Errors share one immutable Rep holding the text, the kind, an optional cause and an optional
 * detail. A default Error has no Rep and stands for no error, reading as empty text, Kind::Plain
 * and no cause. Wrap and WithCause chain the cause, so Is can find a kind anywhere along the
 * chain.
 */
#include "internal/base/error.h"

namespace ironwharf::base {

namespace {
// Text returns a reference, so the case with no Rep needs a string that lives for the whole
// program.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string text, Kind kind) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause, Kind kind) {
  // Wrapping no error gives no error, so a result can be wrapped whether or not it failed.
  if (!cause) return {};
  std::string text;
  // For example, "dial" and "refused" give "dial: refused"; the 2 is the length of ": ".
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WithCause(std::move(text), cause, kind);
}

Error Error::WithCause(std::string text, const Error& cause, Kind kind) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  // The cause is kept as its own shared Error, so the chain lives as long as the wrapper.
  if (cause) rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::EndOfData() { return New("EOF", Kind::EndOfData); }
Error Error::UnexpectedEnd() { return New("unexpected EOF", Kind::UnexpectedEnd); }

const std::string& Error::Text() const { return rep_ ? rep_->text : EmptyText(); }
Kind Error::GetKind() const { return rep_ ? rep_->kind : Kind::Plain; }
const Error* Error::Cause() const { return rep_ && rep_->cause ? rep_->cause.get() : nullptr; }

bool Error::Is(Kind kind) const {
  // The loop stops at a null cause or an empty Error, so any link with the kind makes this true.
  for (const Error* e = this; e && *e; e = e->Cause()) {
    if (e->rep_->kind == kind) return true;
  }
  return false;
}

Error Error::WithDetail(std::any detail) const {
  Error e;
  // The whole Rep is copied before the detail is set, because the original may be shared by other
  // copies of the error.
  auto rep = std::make_shared<Rep>(rep_ ? *rep_ : Rep{});
  rep->detail = std::move(detail);
  e.rep_ = std::move(rep);
  return e;
}

}  // namespace ironwharf::base
