// The kernel error number: one small code per failure, with a fixed text.
// Kept per thread while threadSafeLibrary is set, else once per process.
#pragma once

int *zor_errno_location();
#define zor_errno (*zor_errno_location())

enum { ZOR_NERR = 139 };  // codes 0 to 138

void init_zor_errno();
void destroy_zor_errno();

const char *zor_strerror(int code);
void zor_perror(const char *prefix);

// Waits `milliseconds`, resuming after signals; 0, or -1 when the wait fails.
int zor_millisleep(int milliseconds);
