#pragma once
// When the log's lines reach the disk. A log file must keep every line through a crash of the
// machine, so each line is synced before the next is written; the lines before a release of the
// sites' writes must not wait for the disk one by one, so a command may defer that.

namespace agent::base {

// Sends records to `fd` (not owned), each line synced (fsync) before the call returns, as a file
// opened for synchronous writes would have it.
void SetDurableLogOutput(int fd);

// Until ResumeLogSync, lines to a durable output are still written at once and in order, but
// reach the disk together at the resume, or when the output changes. A process that ends through
// ExitProcess while deferring (one that leaves a hold in place) does not wait for the disk: it
// starts the lines' writeback and ends, since whatever it still waits for, the sites' writes wait
// for too. A crash of the process loses none of the lines; one of the machine, those since the
// deferral that were not yet written back.
void DeferLogSync();
void ResumeLogSync();

// Whether lines are deferred now: other records kept on the disk the same way (the event log)
// follow the log.
bool LogSyncDeferred();

// Starts writing `fd`'s written data to the disk without waiting for it to get there.
void StartWriteback(int fd);

}  // namespace agent::base
