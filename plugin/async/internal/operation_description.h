// Turning an exception raised by an operation into an error: an operation description knows the
// site, the code and the texts of the operation. Every error made here is a trace-level record
// (parameter "TraceLevel" = 1).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "platform/hostcommon/error.h"
#include "plugin/async/internal/job.h"
#include "plugin/foundation/system/non_copyable.h"

namespace Async {

class OperationDescription : public Common::NonCopyable {
 public:
  virtual ~OperationDescription() = default;
  // The description's error with `cause` as its cause.
  virtual Common::Error DescribeException(const Common::Error& cause) = 0;
  virtual Common::Error DescribeStdException(const std::exception& exception) = 0;
  virtual Common::Error DescribeUnknownException() = 0;
};

// Errors from fixed texts (not owned; normally catalog texts). Code 0: DescribeException returns
// the cause, the others the empty error. The standard-exception text may hold {0}, the
// exception's message.
class DebugTraceTextDescription : public OperationDescription {
 public:
  DebugTraceTextDescription(const Common::LineTag& site, uint32_t code, const char16_t* error_text,
                            const char16_t* std_exception_text,
                            const char16_t* unknown_exception_text)
      : site_(site),
        code_(code),
        error_text_(error_text),
        std_exception_text_(std_exception_text),
        unknown_exception_text_(unknown_exception_text) {}

  Common::Error DescribeException(const Common::Error& cause) override;
  Common::Error DescribeStdException(const std::exception& exception) override;
  Common::Error DescribeUnknownException() override;

 private:
  const Common::LineTag site_;
  const uint32_t code_;
  const char16_t* const error_text_;
  const char16_t* const std_exception_text_;
  const char16_t* const unknown_exception_text_;
};

// Contains failures of the wrapped description: DescribeException then returns the cause, the
// others the out-of-memory error.
class SafeOperationDescription : public OperationDescription {
 public:
  explicit SafeOperationDescription(OperationDescription& wrapped) : wrapped_(wrapped) {}
  Common::Error DescribeException(const Common::Error& cause) override;
  Common::Error DescribeStdException(const std::exception& exception) override;
  Common::Error DescribeUnknownException() override;

 private:
  OperationDescription& wrapped_;
};

// Runs `work`; a raised Common::Error becomes the description's error with it as the cause. Other
// exceptions pass through.
Common::Error SafeCall(const std::function<void()>& work, OperationDescription& description);

// Code 0xf90004 with the description's site and text.
Common::Error MakeDescriptionError(const Description& description);

}  // namespace Async
