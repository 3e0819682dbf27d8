#pragma once
// When the log's lines reach the disk. A log file must keep every line through a crash of the
// machine, so each line is synced before the next is written; the lines before a release of the
// sites' writes must not wait for the disk one by one, so a command may defer that.

namespace agent::base {

// Sends records to `fd` (not owned), each line synced (fsync) before the call returns, as a file
// opened for synchronous writes would have it.
void SetDurableLogOutput(int fd);

// Until ResumeLogSync, lines to a durable output are still written at once and in order, but
// reach the disk together at the resume, or when the output changes, or when the process ends
// through ExitProcess. A crash of the process loses none of them; one of the machine, those since
// the deferral.
void DeferLogSync();
void ResumeLogSync();

}  // namespace agent::base
