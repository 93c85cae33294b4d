// The kernel calls of the controller and its client library that the kernel
// client library does not offer yet: each is one request and its reply on a
// kernel connection, with the kernel error left in zor_errno. When the
// library gains its own calls (zor_allocreq, zor_allocfree, zor_releasereq,
// zor_locate), each of these becomes a call of the library's.
#pragma once

#include "shared/libzor/zor_client.h"

// Asks for an allocation; 0 with the new id (the caller frees it), else -1.
int tsc_kernelAllocReq(zorConn *conn, zor_allocreq_t *req, char **allocId);
// Gives an allocation back; 0 or -1.
int tsc_kernelAllocFree(zorConn *conn, char **allocId);
// Gives hosts of an allocation back; 0 or -1.
int tsc_kernelReleaseReq(zorConn *conn, zor_releasereq_t *req);
// The registered clients of that name (all for null); their number, with the
// array for the caller to free (zor_free_clientinfos), else -1.
int tsc_kernelLocate(zorConn *conn, const char *name, zor_clientinfo_t **clients);
