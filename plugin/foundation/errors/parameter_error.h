// Errors that carry named text parameters besides their message, such as the path a file error
// concerns or the text a parser refused. Up to four parameters, each a narrow or a UTF-16 text;
// names and values are copied into the record, which also answers "$module". Building never
// fails: without memory the shared out-of-memory record takes the place of the record.
//   MakeParameterError(site, code, message, {{"path", path.c_str()}});
#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/hostcommon/error.h"

struct ErrorParameter {
  ErrorParameter(const char* parameter_name, const char* value)
      : name(parameter_name), narrow(value) {}
  ErrorParameter(const char* parameter_name, const char16_t* value)
      : name(parameter_name), wide(value) {}

  const char* name;
  const char* narrow = nullptr;    // a narrow value, or
  const char16_t* wide = nullptr;  // a UTF-16 value; a null value leaves the parameter out
};

inline constexpr size_t kMaxErrorParameters = 4;

// `message` is kept by address when it lies in the catalog, else copied; null gives no text.
Common::Error MakeParameterError(const Common::LineTag& site, uint32_t code,
                                 const char16_t* message,
                                 std::initializer_list<ErrorParameter> parameters);
