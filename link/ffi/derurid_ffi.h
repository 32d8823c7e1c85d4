/*
 * derurid_ffi: the networking library's exported interface as a plain C ABI, usable from any
 * language. Every entry point is generated from interface.h; the shapes are:
 *
 *   Values cross by copy as serialized bytes (layout in link/ffi/values.h): arguments in
 *   declaration order in one buffer, a result in one buffer. Argument buffers are allocated
 *   with derurid_ffi_buffer_alloc and consumed by the call; result and error buffers are
 *   allocated by the library and freed by the caller with derurid_ffi_buffer_free.
 *
 *   Objects (HostNode, Session) cross as u64 handles, 0 never valid, each a counted reference.
 *   A method consumes the handle it is given: pass a fresh clone (derurid_ffi_<object>_clone).
 *
 *   Callback objects (HostDelegate, SessionDelegate) cross as u64 callback handles issued by
 *   the caller; the library calls the registered table with them, clones and releases them.
 *
 *   Synchronous operation:   DerBuffer derurid_ffi_<owner>_<name>(u64 handle, DerBuffer args, DerCallStatus*)
 *   Asynchronous operation:  u64 derurid_ffi_<owner>_<name>(u64 handle, DerBuffer args) -> pending operation;
 *                            then derurid_ffi_pending_poll / _complete / _free.
 *   Free functions ignore the handle (pass 0).
 *
 * Thread-safe throughout: any entry point may be called from any thread at any time after the
 * interface check (contract version, checksums, table registration).
 */
#ifndef DERURID_FFI_H
#define DERURID_FFI_H

#include <stdint.h>

#include "link/ffi/interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DerBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} DerBuffer;

/* Call outcomes. The error buffer holds a serialized LinkError (DER_CALL_ERROR) or a UTF-8
 * message (DER_CALL_UNEXPECTED); the receiver frees it. */
enum {
  DER_CALL_SUCCESS = 0,
  DER_CALL_ERROR = 1,
  DER_CALL_UNEXPECTED = 2,
  DER_CALL_CANCELLED = 3
};
typedef struct DerCallStatus {
  int8_t code;
  DerBuffer error;
} DerCallStatus;

/* Pending operations: the notify function is called exactly once per poll request, on any
 * thread (possibly before derurid_ffi_pending_poll returns), with one of these. */
enum { DER_POLL_READY = 0, DER_POLL_MAYBE_READY = 1 };
typedef void (*DerPendingNotify)(uint64_t data, int8_t poll);

DerBuffer derurid_ffi_buffer_alloc(uint64_t len);
void derurid_ffi_buffer_free(DerBuffer buffer);

uint32_t derurid_ffi_contract_version(void);

#define DERURID_FFI_DECLARE_CHECKSUM_OP(owner, name, camel, mode, result, errors, secrets) \
  uint32_t derurid_ffi_checksum_##owner##_##name(void);
#define DERURID_FFI_DECLARE_CHECKSUM_CB(iface, name, camel) uint32_t derurid_ffi_checksum_##iface##_##name(void);
DERURID_OPERATIONS(DERURID_FFI_DECLARE_CHECKSUM_OP)
DERURID_CALLBACKS(DERURID_FFI_DECLARE_CHECKSUM_CB)

/* Object handles. */
uint64_t derurid_ffi_host_node_clone(uint64_t handle, DerCallStatus* status);
void derurid_ffi_host_node_free(uint64_t handle, DerCallStatus* status);
uint64_t derurid_ffi_session_clone(uint64_t handle, DerCallStatus* status);
void derurid_ffi_session_free(uint64_t handle, DerCallStatus* status);

/* Operations. */
#define DERURID_FFI_ENTRY_SYNC(owner, name) \
  DerBuffer derurid_ffi_##owner##_##name(uint64_t handle, DerBuffer args, DerCallStatus* status);
#define DERURID_FFI_ENTRY_ASYNC(owner, name) uint64_t derurid_ffi_##owner##_##name(uint64_t handle, DerBuffer args);
#define DERURID_FFI_DECLARE_OP(owner, name, camel, mode, result, errors, secrets) DERURID_FFI_ENTRY_##mode(owner, name)
DERURID_OPERATIONS(DERURID_FFI_DECLARE_OP)

void derurid_ffi_pending_poll(uint64_t op, DerPendingNotify notify, uint64_t data);
/* Takes the outcome; once per operation, after a DER_POLL_READY notification. */
DerBuffer derurid_ffi_pending_complete(uint64_t op, DerCallStatus* status);
void derurid_ffi_pending_free(uint64_t op);

/* Callback tables. `args` is borrowed for the call; an unexpected failure's message buffer is
 * allocated with derurid_ffi_buffer_alloc and freed by the library. */
typedef void (*DerCallbackRelease)(uint64_t handle);
typedef uint64_t (*DerCallbackClone)(uint64_t handle);
typedef void (*DerCallbackMethod)(uint64_t handle, DerBuffer args, DerCallStatus* status);

#define DERURID_FFI_TABLE_SLOT(iface, name, camel) DerCallbackMethod name;
typedef struct DerHostDelegateTable {
  DerCallbackRelease release;
  DerCallbackClone clone;
  DERURID_HOST_DELEGATE(DERURID_FFI_TABLE_SLOT)
} DerHostDelegateTable;
typedef struct DerSessionDelegateTable {
  DerCallbackRelease release;
  DerCallbackClone clone;
  DERURID_SESSION_DELEGATE(DERURID_FFI_TABLE_SLOT)
} DerSessionDelegateTable;
#undef DERURID_FFI_TABLE_SLOT

/* Registering again replaces the table. The tables are copied. */
void derurid_ffi_register_host_delegate(const DerHostDelegateTable* table);
void derurid_ffi_register_session_delegate(const DerSessionDelegateTable* table);

#ifdef __cplusplus
}
#endif

#endif /* DERURID_FFI_H */
