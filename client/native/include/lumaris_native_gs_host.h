/* The GameStream host command bridge, ABI version 2: the only way into the library's
 * GameStream-compatible host. A command is a NUL-terminated UTF-8 JSON object of 1 to 32768
 * bytes, {"method": name, "arguments": {"abi_version": 2, ...}}, with one of the methods
 * "probe", "start", "stop", "snapshot", "session_snapshot", "authorize", "revoke", "control" and
 * "set_display". The reply is a compact JSON object with its keys in ascending order: "success"
 * and the method's keys, or "error" and "success" false ("probe" answers without "success").
 *
 * Commands run one at a time, process-wide; each call blocks until its command has finished.
 * The first accepted command starts the host's threads, which run until the process ends. */
#ifndef LUMARIS_NATIVE_GS_HOST_H
#define LUMARIS_NATIVE_GS_HOST_H

#include "lumaris_native_export.h"

LUMARIS_EXTERN_C_BEGIN

/* Never null. The reply is the caller's, to be released with lumaris_gs_host_string_free only.
 * Must not be called from a thread of the host itself. */
LUMARIS_EXPORT char* lumaris_gs_host_command_json(const char* command);

/* Overwrites the reply with zeros (it may carry a launch token) and releases it; null is
 * ignored. */
LUMARIS_EXPORT void lumaris_gs_host_string_free(char* reply);

LUMARIS_EXTERN_C_END

#endif
