/*
 * Builds the empty time on first use and copies it into the caller's value on each call.
 */
#include "plugin/foundation/system/empty_time_value.h"

namespace {

TimeValue MakeEmptyTimeValue() {
  TimeValue value;
  BreakDownTime(value, kUtcTime, kEmptyTimeValueSeconds, kEmptyTimeValueNanoseconds);
  return value;
}

}  // namespace

TimeValue& InitEmptyTimeValue(TimeValue& value) {
  // The language runs this initialisation once, even when several threads arrive together.
  static const TimeValue kEmptyTime = MakeEmptyTimeValue();
  value = kEmptyTime;
  return value;
}
