// Checked file operations: one file call each, turning a pending error or an incomplete transfer
// into 0x15d0012 "Failed to perform the file operation." at the caller's site, with the file's own
// error as cause (moved out, so the file can be used again).
//
// Each comes in two forms. The error-returning form takes a `Common::Error` last and returns true
// on success; when that error already holds a coded error it does nothing and returns false, so a
// run of calls sharing one error stops at the first failure. The throwing form throws instead.
//   CheckedRead(TARVO_ERROR_SITE(kSiteConstant), file, &header, sizeof(header));
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"

// Reads up to `size` bytes; the end of the data (0x40002 in the slot) is no failure: the
// error-returning form hands that error on in `error` and still succeeds.
bool CheckedReadUpTo(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size,
                     uint32_t& done, Common::Error& error);
uint32_t CheckedReadUpTo(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size);

// Reads exactly `size` bytes; a short read fails with cause 0x40002.
bool CheckedRead(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size,
                 Common::Error& error);
void CheckedRead(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size);

// Writes exactly `size` bytes; a short write fails with cause 0x40004 "The disk is full.".
bool CheckedWrite(const Common::LineTag& site, o_file& file, const void* buffer, uint32_t size,
                  Common::Error& error);
void CheckedWrite(const Common::LineTag& site, o_file& file, const void* buffer, uint32_t size);

bool CheckedFlush(const Common::LineTag& site, o_file& file, Common::Error& error);
void CheckedFlush(const Common::LineTag& site, o_file& file);

bool CheckedSeek(const Common::LineTag& site, raccess_file& file, uint64_t position,
                 Common::Error& error);
void CheckedSeek(const Common::LineTag& site, raccess_file& file, uint64_t position);

// The new position.
bool CheckedSeekRel(const Common::LineTag& site, raccess_file& file, int64_t distance,
                    uint64_t& position, Common::Error& error);
uint64_t CheckedSeekRel(const Common::LineTag& site, raccess_file& file, int64_t distance);

// A request the object does not support (0x4000e anywhere in the chain) is no failure.
bool CheckedOptionalIoctl(const Common::LineTag& site, file_object& file, void* request,
                          Common::Error& error);
void CheckedOptionalIoctl(const Common::LineTag& site, file_object& file, void* request);
