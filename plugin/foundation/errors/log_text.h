// printf-style lines for the host's logs. A null log name selects the default log.
#pragma once

void LogText(const char* log_name, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogTextWithTag(const char* log_name, int level, const void* line_tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
