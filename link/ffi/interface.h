/*
 * The exported interface of the networking library, described once.
 *
 * Both halves are built from this file alone: the library's export layer (link/ffi/) and the
 * application's bindings (link-bindings/DerUrid/). Each half expands the lists below into its
 * own records, entry points, callback tables and checksums, and at run time the bindings
 * compare the library's contract version and its 31 checksums with their own before any call
 * (see interface_check.h). Change anything here and both halves change together; a library
 * built from another description is refused with a message naming what differs.
 *
 * Plain C preprocessor only, so that the C header (derurid_ffi.h) can use it too.
 *
 * Value types: BOOL, U32, U64, TEXT (UTF-8), BYTES, FRAME (bytes lent for the length of the call:
 * the video path's frames, copied once, by the half that keeps them), OPT_TEXT, OPT_BYTES, LIST_<record>,
 * a record or enumeration name, an object (HostNode, Session), a callback interface
 * (HostDelegate, SessionDelegate). VOID only as a result.
 * Columns: type, the library's name (snake case), the application's name (lower camel case).
 */
#ifndef DERURID_FFI_INTERFACE_H
#define DERURID_FFI_INTERFACE_H

/* Raise with every change of the lists below. */
#define DERURID_CONTRACT_VERSION 2

/* ---- Records: fields in declaration order. ---- */
#define DERURID_RECORD_ClientConfig(F)                                                       \
  F(TEXT, service_url, serviceUrl) F(BYTES, identity_secret, identitySecret)                 \
  F(TEXT, device_name, deviceName) F(TEXT, host_id, hostId) F(OPT_BYTES, pair_secret, pairSecret) \
  F(BOOL, allow_loopback, allowLoopback) F(BOOL, force_relay, forceRelay)
#define DERURID_RECORD_HostConfig(F)                                                         \
  F(TEXT, service_url, serviceUrl) F(BYTES, identity_secret, identitySecret)                 \
  F(TEXT, device_name, deviceName) F(LIST_PairedDevice, paired, paired)                      \
  F(BOOL, allow_loopback, allowLoopback) F(BOOL, force_relay, forceRelay)                    \
  F(BOOL, auto_approve_pairing, autoApprovePairing)
#define DERURID_RECORD_HostStatus(F)                                                         \
  F(BOOL, service_connected, serviceConnected) F(BOOL, pairing_open, pairingOpen)            \
  F(U32, sessions, sessions) F(OPT_TEXT, service_error, serviceError)
#define DERURID_RECORD_Identity(F) F(BYTES, secret, secret) F(TEXT, device_id, deviceId)
#define DERURID_RECORD_PairLink(F)                                                           \
  F(TEXT, host_id, hostId) F(TEXT, service_url, serviceUrl) F(TEXT, host_name, hostName)     \
  F(BYTES, secret, secret)
#define DERURID_RECORD_PairedDevice(F) F(TEXT, device_id, deviceId) F(TEXT, name, name)
#define DERURID_RECORD_SessionStats(F)                                                       \
  F(PathKind, path, path) F(U32, rtt_ms, rttMs) F(U64, bytes_sent, bytesSent)                \
  F(U64, bytes_received, bytesReceived)

/* Generation order: a record comes after the records it contains. */
#define DERURID_RECORDS(R) \
  R(PairedDevice) R(ClientConfig) R(HostConfig) R(HostStatus) R(Identity) R(PairLink) R(SessionStats)

/* ---- Enumerations: cases in declaration order, numbered from 1 on the boundary. ---- */
#define DERURID_ENUM_PathKind(C) \
  C(Relay, relay) C(DirectLocal, directLocal) C(DirectIpv6, directIpv6) C(DirectInternet, directInternet) C(Loopback, loopback)
#define DERURID_ENUM_VideoSend(C) C(Sent, sent) C(Dropped, dropped)
#define DERURID_ENUMS(E) E(PathKind) E(VideoSend)

/* The error enumeration: case, payload name (NONE: no payload; every payload is TEXT). */
#define DERURID_ERROR_LinkError(C)                                                           \
  C(HostOffline, NONE) C(Rejected, reason) C(ServiceUnreachable, message) C(TimedOut, NONE)  \
  C(Closed, reason) C(Invalid, message)

/* ---- Operations ----
 * OP(owner, name, camel, mode, result, errors, secrets)
 *   owner:   fn (free function), host_node, session
 *   mode:    SYNC, or ASYNC (returns a pending operation)
 *   errors:  THROWS (may fail with LinkError) or NOTHROW
 *   secrets: WIPE when the argument bytes carry a secret (wiped before they are released)
 * Arguments: DERURID_ARGS_<owner>_<name>(A) with A(type, name, camel). */
#define DERURID_OPERATIONS(OP)                                                              \
  OP(fn, connect, connect, ASYNC, Session, THROWS, WIPE)                                    \
  OP(fn, device_id, deviceId, SYNC, TEXT, THROWS, WIPE)                                     \
  OP(fn, enable_logging, enableLogging, SYNC, VOID, NOTHROW, KEEP)                          \
  OP(fn, generate_identity, generateIdentity, SYNC, Identity, NOTHROW, KEEP)                \
  OP(fn, pair_code, pairCode, SYNC, TEXT, THROWS, KEEP)                                     \
  OP(fn, parse_pair_link, parsePairLink, SYNC, PairLink, THROWS, WIPE)                      \
  OP(host_node, new, constructor, SYNC, HostNode, THROWS, WIPE)                             \
  OP(host_node, approve_pairing, approvePairing, SYNC, VOID, NOTHROW, KEEP)                 \
  OP(host_node, begin_pairing, beginPairing, SYNC, TEXT, NOTHROW, KEEP)                     \
  OP(host_node, cancel_pairing, cancelPairing, SYNC, VOID, NOTHROW, KEEP)                   \
  OP(host_node, deny_pairing, denyPairing, SYNC, VOID, NOTHROW, KEEP)                       \
  OP(host_node, set_keep_older_sessions, setKeepOlderSessions, SYNC, VOID, NOTHROW, KEEP)   \
  OP(host_node, set_paired, setPaired, SYNC, VOID, NOTHROW, KEEP)                           \
  OP(host_node, shutdown, shutdown, SYNC, VOID, NOTHROW, KEEP)                              \
  OP(host_node, status, status, SYNC, HostStatus, NOTHROW, KEEP)                            \
  OP(session, close, close, SYNC, VOID, NOTHROW, KEEP)                                      \
  OP(session, peer, peer, SYNC, PairedDevice, NOTHROW, KEEP)                                \
  OP(session, send_control, sendControl, ASYNC, VOID, THROWS, KEEP)                         \
  OP(session, send_datagram, sendDatagram, SYNC, VOID, NOTHROW, KEEP)                       \
  OP(session, send_video_frame, sendVideoFrame, SYNC, VideoSend, NOTHROW, KEEP)             \
  OP(session, set_delegate, setDelegate, SYNC, VOID, NOTHROW, KEEP)                         \
  OP(session, stats, stats, SYNC, SessionStats, NOTHROW, KEEP)

#define DERURID_ARGS_fn_connect(A) A(ClientConfig, config, config) A(SessionDelegate, delegate, delegate)
#define DERURID_ARGS_fn_device_id(A) A(BYTES, secret, secret)
#define DERURID_ARGS_fn_enable_logging(A) A(TEXT, filter, filter)
#define DERURID_ARGS_fn_generate_identity(A)
#define DERURID_ARGS_fn_pair_code(A) A(TEXT, host_id, hostId) A(TEXT, client_id, clientId)
#define DERURID_ARGS_fn_parse_pair_link(A) A(TEXT, link, link)
#define DERURID_ARGS_host_node_new(A) A(HostConfig, config, config) A(HostDelegate, delegate, delegate)
#define DERURID_ARGS_host_node_approve_pairing(A) A(TEXT, device_id, deviceId)
#define DERURID_ARGS_host_node_begin_pairing(A)
#define DERURID_ARGS_host_node_cancel_pairing(A)
#define DERURID_ARGS_host_node_deny_pairing(A) A(TEXT, device_id, deviceId)
#define DERURID_ARGS_host_node_set_keep_older_sessions(A) A(BOOL, keep, keep)
#define DERURID_ARGS_host_node_set_paired(A) A(LIST_PairedDevice, devices, devices)
#define DERURID_ARGS_host_node_shutdown(A)
#define DERURID_ARGS_host_node_status(A)
#define DERURID_ARGS_session_close(A)
#define DERURID_ARGS_session_peer(A)
#define DERURID_ARGS_session_send_control(A) A(BYTES, data, data)
#define DERURID_ARGS_session_send_datagram(A) A(BYTES, data, data)
#define DERURID_ARGS_session_send_video_frame(A) A(FRAME, data, data) A(BOOL, keyframe, keyframe)
#define DERURID_ARGS_session_set_delegate(A) A(SessionDelegate, delegate, delegate)
#define DERURID_ARGS_session_stats(A)

/* ---- Callback interfaces: methods in table order (after release and clone). ----
 * CB(interface, name, camel); arguments DERURID_CBARGS_<interface>_<name>(A). */
#define DERURID_HOST_DELEGATE(CB)                                                            \
  CB(host_delegate, on_status, onStatus) CB(host_delegate, on_pair_request, onPairRequest)   \
  CB(host_delegate, on_paired, onPaired) CB(host_delegate, on_session, onSession)
#define DERURID_SESSION_DELEGATE(CB)                                                         \
  CB(session_delegate, on_control, onControl) CB(session_delegate, on_video_frame, onVideoFrame) \
  CB(session_delegate, on_datagram, onDatagram) CB(session_delegate, on_path, onPath)        \
  CB(session_delegate, on_closed, onClosed)
#define DERURID_CALLBACKS(CB) DERURID_HOST_DELEGATE(CB) DERURID_SESSION_DELEGATE(CB)

#define DERURID_CBARGS_host_delegate_on_status(A) A(HostStatus, status, status)
#define DERURID_CBARGS_host_delegate_on_pair_request(A) A(PairedDevice, device, device) A(TEXT, pair_code, pairCode)
#define DERURID_CBARGS_host_delegate_on_paired(A) A(PairedDevice, device, device)
#define DERURID_CBARGS_host_delegate_on_session(A) A(Session, session, session)
#define DERURID_CBARGS_session_delegate_on_control(A) A(BYTES, data, data)
#define DERURID_CBARGS_session_delegate_on_video_frame(A) A(FRAME, data, data) A(BOOL, keyframe, keyframe)
#define DERURID_CBARGS_session_delegate_on_datagram(A) A(BYTES, data, data)
#define DERURID_CBARGS_session_delegate_on_path(A) A(PathKind, path, path)
#define DERURID_CBARGS_session_delegate_on_closed(A) A(TEXT, reason, reason)

#endif /* DERURID_FFI_INTERFACE_H */
