// Checked close: close() and fclose() of the C library, resolved at run time, with a reaction to
// closing an invalid descriptor chosen by the safe-close mode ("VELMORA_SAFE_CLOSE").
#pragma once

#include <cstdio>

// close(); on EBADF reacts by the mode (break: trap, then return; abort; return).
int SafeClose(int descriptor);
// fclose(); any failure reacts by the mode.
int SafeFclose(FILE* stream);

// Resolves the library functions now, so that a forked child can close without resolving anything.
void PrepareSafeClose();
// Switches the reaction off, for a forked child that closes every descriptor it inherited.
void DisableSafeCloseChecks();
