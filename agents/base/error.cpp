/*
 * Builds immutable error records and searches the tree they form. The constructing functions put
 * text, causes and an optional payload into a Node that is const and shared from then on, so
 * copying an Error copies only a pointer. Is walks that tree comparing node identity, and where a
 * record carries an Errno it also asks ErrnoMatches whether the code stands for one of four
 * sentinels.
 */
#include "agents/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace agent::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::any payload;
};

namespace {
// Message and Causes return references, so an empty Error needs objects that outlive the call to
// refer to.
const std::string kEmptyText;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : kEmptyText; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

const std::any* Error::Payload() const {
  return node_ && node_->payload.has_value() ? &node_->payload : nullptr;
}

Error NewError(std::string message) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(message), {}, {}}));
}

Error Wrap(const Error& cause, std::string_view context) {
  // Without this check an empty cause would turn into a real error, because WrapWithText builds a
  // record even when it has no cause.
  if (!cause) return {};
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return WrapWithText(cause, std::move(text));
}

Error WrapWithText(const Error& cause, std::string message) {
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), std::move(causes), {}}));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string text;
  for (Error& e : errors) {
    if (!e) continue;
    // Testing kept instead of a position avoids a leading newline: an empty error followed by "a"
    // and "b" gives "a\nb".
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(kept), {}}));
}

Error WithPayloadAny(std::string message, std::any payload, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), std::move(causes), std::move(payload)}));
}

std::string ErrnoText(int errno_code) {
  std::string text = std::strerror(errno_code);
  // strerror capitalises; the agents' texts use the lower-case system wording.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SystemError(std::string_view op, std::string_view path, int errno_code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errno_code);
  return WithPayload(std::move(text), Errno{errno_code});
}

// Matching is by node, so callers must compare with these objects or copies of them; NewError with
// the same text makes a different error.
const Error kNotExist = NewError("file does not exist");
const Error kExist = NewError("file already exists");
const Error kPermission = NewError("permission denied");
const Error kInvalidArgument = NewError("invalid argument");
const Error kCanceled = NewError("context canceled");
const Error kDeadlineExceeded = NewError("context deadline exceeded");

namespace {

bool ErrnoMatches(int code, const Error& target) {
  if (target.SameAs(kNotExist)) return code == ENOENT;
  // Removing a directory that still has entries fails with ENOTEMPTY, which counts as existing
  // too.
  if (target.SameAs(kExist)) return code == EEXIST || code == ENOTEMPTY;
  if (target.SameAs(kPermission)) return code == EACCES || code == EPERM;
  if (target.SameAs(kInvalidArgument)) return code == EINVAL;
  return false;
}

}  // namespace

bool Is(const Error& err, const Error& target) {
  // Two empty errors share a null node, so SameAs alone would call them equal.
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  if (const std::any* p = err.Payload(); p != nullptr) {
    if (const Errno* e = std::any_cast<Errno>(p); e != nullptr && ErrnoMatches(e->code, target)) {
      return true;
    }
  }
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace agent::base
