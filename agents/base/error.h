#pragma once
// Errors as values. An Error is either empty (success) or an immutable, shared chain of records:
// each record has the full text the user sees and the causes it wraps, so a caller can add
// context at every step while `Is` and `As` still find what lies underneath. Cheap to copy;
// safe to share between threads.
//
//   auto cnf = WriteDefaultsFile(ctx, creds);
//   if (!cnf) return Wrap(cnf.error(), "write client defaults failed");

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace agent::base {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included; empty for no error.
  const std::string& Message() const;

  // The errors this one wraps directly (one for Wrap, several for Join).
  const std::vector<Error>& Causes() const;

  // The attached payload of this record only (see WithPayload), or nullptr.
  const std::any* Payload() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string message);
  friend Error WrapWithText(const Error& cause, std::string message);
  friend Error Join(std::vector<Error> errors);
  friend Error WithPayloadAny(std::string message, std::any payload, std::vector<Error> causes);
};

// A new error with this exact text and no cause (a sentinel when kept in a constant).
Error NewError(std::string message);

// "<context>: <cause text>", keeping the cause findable. An empty cause gives an empty Error.
Error Wrap(const Error& cause, std::string_view context);

// An error with a text the caller composed (usually containing the cause's text in some other
// position than the end), keeping the cause findable.
Error WrapWithText(const Error& cause, std::string message);

// One error whose text is the non-empty errors' texts on separate lines, in order; empty when
// all are empty.
Error Join(std::vector<Error> errors);

// An error record carrying a typed value that `As<T>` finds (an exit status, an event code...).
Error WithPayloadAny(std::string message, std::any payload, std::vector<Error> causes = {});
template <typename T>
Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
  return WithPayloadAny(std::move(message), std::any(std::move(payload)), std::move(causes));
}

// True when `target` (usually a sentinel) is `err` or lies anywhere in its cause tree. System
// errors (see SystemError) also match the sentinels kNotExist, kExist, kPermission and
// kInvalidArgument by their errno.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in a depth-first walk of the cause tree, or nullptr. The
// pointer lives as long as `err`.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.Payload(); p != nullptr) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The errno of a failed system call, as the payload of a SystemError.
struct Errno {
  int code = 0;
};

// The system's description of `errno_code` in the lower case the agents' texts use
// ("no such file or directory").
std::string ErrnoText(int errno_code);

// "<op> <path>: <strerror>" (or "<op>: <strerror>" when path is empty), with Errno attached.
Error SystemError(std::string_view op, std::string_view path, int errno_code);

// Sentinels shared by the agents.
extern const Error kNotExist;          // "file does not exist"
extern const Error kExist;             // "file already exists"
extern const Error kPermission;        // "permission denied"
extern const Error kInvalidArgument;   // "invalid argument"
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

}  // namespace agent::base
