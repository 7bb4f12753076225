/*
 * quillmarsh_sql_kernel.h: the C interface of libquillmarsh_sql_kernel.
 *
 * A native host opens sessions on a SQL warehouse, runs statements with bound
 * parameters, reads their results as Arrow record batches through the Arrow
 * C Data Interface and asks catalog questions. Plain C (C11), also valid C++.
 *
 * CONVENTIONS
 *
 *   Result codes. Every function that reports a status returns an int32_t:
 *   KERNEL_OK (0) on success, otherwise one of the KERNEL_ERR_* codes below.
 *   A failing call writes nothing to its out-parameters and stores a
 *   description of the failure for the calling thread, which
 *   kernel_get_last_error() hands out. Every call except
 *   kernel_get_last_error() and kernel_session_config_free() first empties
 *   that record, so after a call it describes that call alone.
 *
 *   Texts. Arguments are NUL-terminated UTF-8. A required text given as NULL
 *   fails with KERNEL_ERR_INVALID_ARGUMENT "{name} must not be null", bytes
 *   that are not UTF-8 with "{name} is not valid UTF-8". The library copies
 *   what it keeps; the host may reuse its memory as soon as a call returns.
 *
 *   Handles. All handles are opaque pointers owned by the host from the call
 *   that makes them until the call that releases them (the *_close and *_free
 *   functions, and kernel_session_open for a configuration). A released,
 *   foreign or mistyped handle is refused with KERNEL_ERR_INVALID_ARGUMENT
 *   rather than used, as far as the library can tell; a released handle
 *   whose address a new handle happens to reuse cannot be told apart.
 *
 *   Threads. Calls may be made from any native thread. Calls that wait for
 *   the service (marked "Blocking" below) run their work on the library's
 *   process runtime, whose worker threads are named "kernel-c-abi", while the
 *   calling thread sleeps; they fail with KERNEL_ERR_INTERNAL and do nothing
 *   when called on a thread of the library itself (for example from a log
 *   callback that runs on a worker). A session handle may be used from
 *   several threads at once, except that kernel_session_close() must not
 *   overlap another call on it. Configuration, statement, executed-statement
 *   and result-stream handles must be used by one thread at a time; an
 *   executed statement and the stream taken from it count as one.
 *
 *   Cancellation. A host may cancel a thread of its own with
 *   pthread_cancel() (deferred, the default type) while the thread is
 *   inside a call. The call runs to its end as usual, the cancellation
 *   pending: a blocking call's wait for the service, the library's log
 *   writes and the log callback run with the thread's cancellation
 *   disabled. The cancellation acts at the thread's first cancellation
 *   point after the call returned, its result code, out-parameters and
 *   last error handed out as after any call, and every handle as the call
 *   left it.
 *
 *   Faults. No C++ exception or internal fault crosses this interface: one
 *   that escapes is logged and reported as KERNEL_ERR_INTERNAL with the
 *   message "panic in kernel C ABI: ...".
 *
 *   Arrow. Schemas and batches are handed out through the Arrow C Data
 *   Interface. The host allocates the ArrowSchema and ArrowArray structures,
 *   the library fills them, and each filled structure belongs to the host,
 *   which releases it by calling its release callback. Batch buffers are not
 *   copied and stay valid until the host releases the structure, also after
 *   the stream, the statement and the session have been closed. A host may
 *   put a release callback of its own on a structure, a child still
 *   attached to its parent included, and call the saved one from it; each
 *   runs once. A release callback is not async-signal-safe: like free(), it
 *   may wait for a lock (one the library takes around fork()), so a
 *   structure is never released in a signal handler. The host's own fork
 *   handlers may release any structure and export a schema (see "Fork").
 *   Calling a release callback again on a structure it released does
 *   nothing.
 *
 *   Exit. What the library relies on process-wide (Arrow's memory pools and
 *   types, libcurl, OpenSSL) is made when the library is loaded, so it
 *   outlives every exit handler (atexit, a C++ static's destructor) that the
 *   host registers after loading it. The library's own exit step is
 *   registered by the first call that starts its runtime; exit handlers run
 *   in reverse order of registration, so handlers registered after that
 *   call run first, with the library fully working. The exit step stops the
 *   runtime where it is (waiting at most 2 seconds for its threads): a host
 *   thread blocked in a call then returns KERNEL_ERR_INTERNAL "the async
 *   runtime stopped before the operation ended", and work not yet sent
 *   (background closes, deletes) is dropped, left to the service's
 *   timeouts. Once the exit step has returned, no thread of the library
 *   starts anything more of the library's work: one it stopped waiting for
 *   (a log callback holding it past the 2 seconds) stays in the host's code
 *   while it is there and stops for good where the callback returns,
 *   holding none of the library's locks; one still in the library's work
 *   ends the step it is in (one event's handling) and stops for good before
 *   the next; one that had finished its work may still be running its
 *   thread-local destructors. An exit handler that runs
 *   after it may therefore let such a callback return, and may still release
 *   the schemas and batches the host holds, read a stream's schema and
 *   close or free every handle (every close returns KERNEL_OK there; a
 *   session's delete is dropped with the other work not sent); a call that
 *   would wait for the service fails at once with KERNEL_ERR_INTERNAL "the
 *   async runtime has been shut down".
 *
 *   Fork. A forked child may leave without touching the library, or use it:
 *   its first call gives it threads and connections of its own, and the
 *   session handles it inherited run new statements there. Results opened
 *   before the fork cannot be read in the child
 *   (KERNEL_ERR_INVALID_STATEMENT_HANDLE: their data is fetched by the
 *   parent's threads). Closing a handle made before the fork (session,
 *   statement, executed statement, result stream) frees it in the child and
 *   sends nothing for what the parent made, whatever the parent does
 *   meanwhile: the session and the statements it ran stay the parent's on
 *   the service (a run the child made of an inherited statement is the
 *   child's, closed as usual). Nothing in the child waits for work the
 *   parent had under way at the fork: a token the parent was fetching is
 *   fetched again by the child, and the telemetry the parent had queued or
 *   was sending stays the parent's (the child sends none for inherited
 *   sessions; its own sessions report through a telemetry client of the
 *   child's).
 *   The host may fork from any thread, and from several at once, while its
 *   other threads are inside calls: the library takes its locks around every
 *   fork() (forks made at the same time pass one after the other), so no
 *   call in the child waits for a thread the child does not have. None of them is
 *   held across I/O (a log line written to a pipe nobody reads, the open of
 *   a log path that is a named pipe), so fork() never waits for the
 *   library's I/O; a log line the parent was writing at the fork may end up
 *   cut short in the output, and where parent and child log to one file (the
 *   same log file, or a shared stderr), the child's first line may then
 *   follow the cut one on the same line. The locks of every open object are taken and
 *   released around each fork(): it costs about 20 microseconds more per
 *   open session with a statement (0.3 to 0.6 ms with none, 3 to 7 ms with
 *   200 such sessions, 18 to 28 ms with 1,000, on an 8-core machine).
 *   The library's own Arrow allocations come from the system allocator and
 *   pages of its own, whose locks fork() takes, and filling and releasing the Arrow structures
 *   it hands out is done under one of the library's locks (Arrow takes their
 *   private parts from its default pool, mimalloc in the pyarrow wheel,
 *   whose locks fork() does not take); what the host allocates with Arrow
 *   itself is the host's to make safe across fork() (the system allocator:
 *   ARROW_DEFAULT_MEMORY_POOL=system).
 *   The host's own fork handlers (pthread_atfork), also those it registered
 *   before it loaded the library, which run on the forking thread while the
 *   library holds its locks for the fork (prepare handlers after the
 *   library's, parent and child handlers before the library's), may make
 *   these calls and no others: the release callback of any structure the
 *   library filled (whatever the size of its data),
 *   kernel_result_stream_get_schema() and kernel_get_last_error(), and may
 *   end the process with exit() (the library's exit step first lets go of
 *   its locks for the fork; a fork that another thread starts from then on
 *   waits in the library's prepare handler, ahead of the prepare handlers
 *   registered before it, until the process is gone) or _exit(). Log records the library makes on
 *   that thread meanwhile are
 *   dropped, so a log callback never runs while the library holds its locks.
 *   fork() in a signal
 *   handler is not supported: POSIX does not make fork() async-signal-safe
 *   once fork handlers are installed, and the library's would wait for ever
 *   for a lock that the interrupted thread holds inside a call. A signal
 *   handler that must start a process (a crash reporter) uses _Fork(),
 *   vfork() followed by an exec, or posix_spawn(), which run no fork
 *   handlers. A log callback
 *   that forks on a thread of the library must exec or _exit() in the
 *   child: a child that returns from the callback there is ended at once
 *   with exit status 70, as _exit(70) would end it (no exit handler runs,
 *   nothing is flushed), and never goes back to the parent's work.
 */
#ifndef QUILLMARSH_SQL_KERNEL_H
#define QUILLMARSH_SQL_KERNEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QMK_BUILDING_LIBRARY)
#define KERNEL_EXPORT __attribute__((visibility("default")))
#else
#define KERNEL_EXPORT
#endif

/* ---- The Arrow C Data Interface (the standard declarations) ---- */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  /* Array type description */
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  /* Release callback */
  void (*release)(struct ArrowSchema*);
  /* Opaque producer-specific data */
  void* private_data;
};

struct ArrowArray {
  /* Array data description */
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  /* Release callback */
  void (*release)(struct ArrowArray*);
  /* Opaque producer-specific data */
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

/* ---- Result codes ---- */
#define KERNEL_OK 0
#define KERNEL_ERR_INVALID_ARGUMENT 1
#define KERNEL_ERR_UNAUTHENTICATED 2
#define KERNEL_ERR_PERMISSION_DENIED 3
#define KERNEL_ERR_NOT_FOUND 4
#define KERNEL_ERR_RESOURCE_EXHAUSTED 5
#define KERNEL_ERR_UNAVAILABLE 6
#define KERNEL_ERR_TIMEOUT 7
#define KERNEL_ERR_CANCELLED 8
#define KERNEL_ERR_DATA_LOSS 9
#define KERNEL_ERR_INTERNAL 10
#define KERNEL_ERR_INVALID_STATEMENT_HANDLE 11
#define KERNEL_ERR_NETWORK 12
#define KERNEL_ERR_SQL 13

/* ---- Opaque handles ---- */
typedef struct KernelSessionConfig KernelSessionConfig;
typedef struct KernelSession KernelSession;
typedef struct KernelStatement KernelStatement;
typedef struct KernelStatementCanceller KernelStatementCanceller;
typedef struct KernelExecutedStatement KernelExecutedStatement;
typedef struct KernelResultStream KernelResultStream;

/* ==================================================================== */
/* Last error                                                            */
/* ==================================================================== */

/*
 * The calling thread's last failure. The pointers point into a per-thread
 * record owned by the library: do not free or change them. They stay valid
 * until the same thread calls any function other than
 * kernel_get_last_error() or kernel_session_config_free(), or ends.
 * NUL characters inside the texts are replaced by "?".
 */
typedef struct KernelLastError {
  int32_t code;          /* KERNEL_ERR_* (1 to 13) */
  const char* message;   /* never NULL in a filled record; ends in
                            "; error_code=CODE" when the service named one */
  const char* sql_state; /* SQLSTATE, or NULL */
  int32_t vendor_code;   /* or 0 */
  uint16_t http_status;  /* or 0 */
  bool retryable;        /* repeating the operation may succeed; false
                            when a statement's request may have reached the
                            service, as it may have run
                            (see kernel_statement_execute()) */
  const char* query_id;  /* server statement id the error concerns, or NULL */
} KernelLastError;

/*
 * Fills *out with the calling thread's last failure and returns true; returns
 * false, leaving *out untouched, when the last call succeeded, when the
 * thread has made no call yet, or when out is NULL. Never changes the record:
 * two calls in a row hand out the same pointers. Never fails.
 */
KERNEL_EXPORT bool kernel_get_last_error(KernelLastError* out);

/* ==================================================================== */
/* Session configuration                                                 */
/* ==================================================================== */
/*
 * A configuration handle is an in-memory record: none of these calls touches
 * the network, a file or the runtime. Setters check only that required texts
 * are present, that texts are UTF-8 and the few numeric rules stated; the
 * rest (HTTP path shape, empty credentials, PEM contents, header syntax) is
 * judged by kernel_session_open(). Every setter takes the handle first,
 * fails with KERNEL_ERR_INVALID_ARGUMENT "config handle must not be null"
 * when it is NULL, converts its arguments in order (the first failure wins)
 * and changes the handle only when all of them converted: a failing setter
 * leaves the handle exactly as it was. The last successful setter of a slot
 * wins. Calling thread only; one handle must not be used by two threads at
 * once. Durations are whole milliseconds.
 */

/* Makes a handle holding every default: no connection, no authentication,
 * token cache on, and what each setter lists under "Without this call".
 * Release it with kernel_session_config_free() unless it is passed to
 * kernel_session_open(). */
KERNEL_EXPORT int32_t kernel_session_config_new(KernelSessionConfig** out);
/* Releases a handle that was never opened. NULL is ignored. Leaves the
 * thread's last error as it was. */
KERNEL_EXPORT void kernel_session_config_free(KernelSessionConfig* config);

/* Connection: host and warehouse id, or host and the warehouse's HTTP path
 * ("/sql/1.0/warehouses/{id}" or "/sql/1.0/endpoints/{id}", optionally with
 * "?o={organisation id}"). A host without a scheme gets "https://". */
KERNEL_EXPORT int32_t kernel_session_config_set_warehouse(KernelSessionConfig* config, const char* host,
                                                          const char* warehouse_id);
KERNEL_EXPORT int32_t kernel_session_config_set_http_path(KernelSessionConfig* config, const char* host,
                                                          const char* http_path);

/* Authentication: one method, the last call wins. Optional texts may be NULL. */
/* Personal access token. */
KERNEL_EXPORT int32_t kernel_session_config_set_auth_pat(KernelSessionConfig* config, const char* token);
/* OAuth client credentials. */
KERNEL_EXPORT int32_t kernel_session_config_set_auth_m2m(KernelSessionConfig* config, const char* client_id,
                                                         const char* client_secret);
/* OAuth client credentials with a private-key JWT assertion. jwt_key_file
 * names a PEM key file, read when the session opens; scopes is a
 * comma-separated list; token_url the token endpoint. */
KERNEL_EXPORT int32_t kernel_session_config_set_auth_m2m_jwt(KernelSessionConfig* config, const char* client_id,
                                                             const char* jwt_key_file, const char* jwt_kid,
                                                             const char* jwt_passphrase, const char* jwt_algorithm,
                                                             const char* scopes, const char* token_url);
/* Browser login. redirect_port 0 means the default ports. */
KERNEL_EXPORT int32_t kernel_session_config_set_auth_u2m(KernelSessionConfig* config, const char* client_id,
                                                         uint16_t redirect_port, const char* scopes);
/* Azure service principal. */
KERNEL_EXPORT int32_t kernel_session_config_set_auth_azure_sp(KernelSessionConfig* config, const char* azure_client_id,
                                                              const char* azure_client_secret,
                                                              const char* azure_tenant_id,
                                                              const char* azure_workspace_resource_id);
/* Settings combined with whichever method is set when the session opens;
 * they survive changes of the method. scopes: comma-separated; an empty
 * token endpoint counts as none. */
KERNEL_EXPORT int32_t kernel_session_config_set_identity_federation_client_id(KernelSessionConfig* config,
                                                                              const char* client_id);
KERNEL_EXPORT int32_t kernel_session_config_set_oauth_scopes(KernelSessionConfig* config, const char* scopes);
KERNEL_EXPORT int32_t kernel_session_config_set_oauth_token_endpoint(KernelSessionConfig* config,
                                                                     const char* token_endpoint);
/* Browser-login token cache; a NULL passphrase removes an earlier one. */
KERNEL_EXPORT int32_t kernel_session_config_set_u2m_token_cache_config(KernelSessionConfig* config, bool enabled,
                                                                       const char* passphrase);

/* Headers sent with every request, in the order added (duplicates kept). */
KERNEL_EXPORT int32_t kernel_session_config_set_custom_header(KernelSessionConfig* config, const char* name,
                                                              const char* value);
/* Server session settings (same key: the later value wins). Keys naming
 * client-side result settings are applied by the client instead. */
KERNEL_EXPORT int32_t kernel_session_config_set_session_conf(KernelSessionConfig* config, const char* key,
                                                             const char* value);
/* Client-side result settings, checked at once: "tarnwick_enabled",
 * "tarnwick_link_prefetch_window", "tarnwick_max_chunks_in_memory" (at most
 * 256), "inline_max_chunks_in_memory", "complex_types_as_json",
 * "intervals_as_string" (any ASCII case). Without this call:
 * tarnwick_enabled true, tarnwick_link_prefetch_window 10,
 * tarnwick_max_chunks_in_memory 16, inline_max_chunks_in_memory 4,
 * complex_types_as_json false, intervals_as_string false. */
KERNEL_EXPORT int32_t kernel_session_config_set_client_conf(KernelSessionConfig* config, const char* key,
                                                            const char* value);
/* Time limit of each HTTP request; 0 restores the default. Without this
 * call: timeout_ms 120000. */
KERNEL_EXPORT int32_t kernel_session_config_set_request_timeout(KernelSessionConfig* config, uint64_t timeout_ms);
/* Retry waits and budget. min_wait_ms must be > 0; a max_wait_ms below it is
 * raised to it (with a warning); overall_timeout_ms 0 means the default;
 * max_retries counts retries after the first attempt. Without this call:
 * min_wait_ms 1000, max_wait_ms 60000, max_retries 5, overall_timeout_ms
 * 900000. */
KERNEL_EXPORT int32_t kernel_session_config_set_retry_config(KernelSessionConfig* config, uint64_t min_wait_ms,
                                                             uint64_t max_wait_ms, uint32_t max_retries,
                                                             uint64_t overall_timeout_ms);
/* Proxy, replaced as a whole; bypass_hosts is a comma-separated host list. */
KERNEL_EXPORT int32_t kernel_session_config_set_proxy(KernelSessionConfig* config, const char* url,
                                                      const char* username, const char* password,
                                                      const char* bypass_hosts);
/* Extra trusted CA certificates (PEM bytes, not NUL-terminated; len may be 0). */
KERNEL_EXPORT int32_t kernel_session_config_set_tls_trusted_certs(KernelSessionConfig* config, const uint8_t* pem,
                                                                  size_t len);
/* Client certificate and key for mutual TLS (PEM bytes, both non-empty). */
KERNEL_EXPORT int32_t kernel_session_config_set_tls_client_certificate(KernelSessionConfig* config, const uint8_t* cert,
                                                                       size_t cert_len, const uint8_t* key,
                                                                       size_t key_len);
/* Switch off server certificate or host-name verification. */
KERNEL_EXPORT int32_t kernel_session_config_set_tls_allow_self_signed(KernelSessionConfig* config, bool allow);
KERNEL_EXPORT int32_t kernel_session_config_set_tls_skip_hostname_verification(KernelSessionConfig* config, bool skip);
/* true: commit, rollback and set-autocommit send nothing. Without this call:
 * ignore true. */
KERNEL_EXPORT int32_t kernel_session_config_set_ignore_transactions(KernelSessionConfig* config, bool ignore);
/* Telemetry; batch_size, flush_interval_ms and close_flush_timeout_ms must be
 * > 0 whether or not it is enabled. Without this call: enabled false,
 * batch_size 100, flush_interval_ms 5000, max_retries 3, retry_delay_ms 100,
 * close_flush_timeout_ms 5000. */
KERNEL_EXPORT int32_t kernel_session_config_set_telemetry_config(KernelSessionConfig* config, bool enabled,
                                                                 uint64_t batch_size, uint64_t flush_interval_ms,
                                                                 uint32_t max_retries, uint64_t retry_delay_ms,
                                                                 uint64_t close_flush_timeout_ms);
/* Telemetry circuit breaker; threshold and timeout_ms must be > 0 when
 * enabled. Without this call: enabled true, threshold 5, timeout_ms 60000. */
KERNEL_EXPORT int32_t kernel_session_config_set_telemetry_circuit_breaker_config(KernelSessionConfig* config,
                                                                                 bool enabled, uint32_t threshold,
                                                                                 uint64_t timeout_ms);
/* The host's description for telemetry; replaced as a whole, NULL = absent. */
KERNEL_EXPORT int32_t kernel_session_config_set_driver_system_configuration(
    KernelSessionConfig* config, const char* driver_name, const char* driver_version, const char* runtime_name,
    const char* runtime_version, const char* runtime_vendor, const char* os_name, const char* os_version,
    const char* os_arch, const char* client_app_name, const char* locale_name, const char* char_set_encoding,
    const char* process_name);

/* ==================================================================== */
/* Sessions                                                              */
/* ==================================================================== */

/*
 * Blocking. Opens a session: authenticates and creates the server session.
 * Takes ownership of config whenever config is not NULL, also when it fails
 * (and when out is NULL): never use or free config afterwards. On success
 * *out holds a session handle, released only by kernel_session_close().
 * Fails with KERNEL_ERR_INVALID_ARGUMENT without any request when the
 * configuration has no connection or no authentication, the HTTP path has
 * neither accepted form or a required credential is empty; otherwise with
 * the error of authentication, the network or the service.
 */
KERNEL_EXPORT int32_t kernel_session_open(KernelSessionConfig* config, KernelSession** out);

/*
 * Blocking. Releases the handle, then deletes the server session unless it
 * is closed already or was opened before the fork that made this process
 * (then it stays the parent's), or the library's exit step has run (then
 * the delete is dropped, as other work not sent, and the call returns
 * KERNEL_OK). The handle is gone whatever the result.
 * Statements, cancellers and result streams made from the session stay
 * valid and must still be released. A failed delete is logged and does not
 * fail the call. Nothing refuses the session's statements locally
 * afterwards: an execution still goes to the service with the deleted
 * session's id and fails with the service's answer for it (HTTP 404,
 * KERNEL_ERR_NOT_FOUND).
 */
KERNEL_EXPORT int32_t kernel_session_close(KernelSession* session);
/* Blocking. Run "COMMIT" / "ROLLBACK"; with ignore_transactions they
 * succeed without a request. */
KERNEL_EXPORT int32_t kernel_session_commit(KernelSession* session);
KERNEL_EXPORT int32_t kernel_session_rollback(KernelSession* session);
/* Blocking. Runs "SET AUTOCOMMIT = TRUE/FALSE" and caches the flag on
 * success; with ignore_transactions nothing is sent or cached. */
KERNEL_EXPORT int32_t kernel_session_set_autocommit(KernelSession* session, bool autocommit);
/* Blocking. Runs "SELECT 1". */
KERNEL_EXPORT int32_t kernel_session_test(KernelSession* session);
/* The cached autocommit flag (true at open). No request. */
KERNEL_EXPORT int32_t kernel_session_get_autocommit(KernelSession* session, bool* out);
/* Whether the session is open (not closed). No request. */
KERNEL_EXPORT int32_t kernel_session_is_open(KernelSession* session, bool* out);
/* A new statement of the session, released with kernel_statement_close().
 * No request. */
KERNEL_EXPORT int32_t kernel_session_new_statement(KernelSession* session, KernelStatement** out);

/* ==================================================================== */
/* Statements                                                            */
/* ==================================================================== */
/*
 * A statement handle is reusable: set its SQL, bind parameters, execute it,
 * execute it again. Bound parameters stay across executions; only
 * kernel_statement_set_sql() removes them. Each execution invalidates the
 * executed-statement handle of the previous one (its reads then fail with
 * KERNEL_ERR_INVALID_STATEMENT_HANDLE) and closes that server statement in
 * the background. One thread at a time.
 */

/* Sets the SQL text and removes every bound parameter. */
KERNEL_EXPORT int32_t kernel_statement_set_sql(KernelStatement* stmt, const char* sql);
/* Typed positional parameters, ordinal 1 to 65536. Binding past the end of
 * the list fills the gap with NULLs; binding an ordinal again replaces it.
 * The string is copied. */
KERNEL_EXPORT int32_t kernel_statement_bind_null(KernelStatement* stmt, size_t ordinal);
KERNEL_EXPORT int32_t kernel_statement_bind_bool(KernelStatement* stmt, size_t ordinal, bool value);
KERNEL_EXPORT int32_t kernel_statement_bind_int64(KernelStatement* stmt, size_t ordinal, int64_t value);
KERNEL_EXPORT int32_t kernel_statement_bind_double(KernelStatement* stmt, size_t ordinal, double value);
KERNEL_EXPORT int32_t kernel_statement_bind_string(KernelStatement* stmt, size_t ordinal, const char* value);
/*
 * Appends a raw parameter sent unparsed: its SQL type name (required,
 * non-empty), an optional name (NULL or "" for a positional one) and an
 * optional value text (NULL for SQL NULL). Raw parameters cannot be mixed
 * with typed binds, nor named with unnamed ones; the execution refuses that.
 */
KERNEL_EXPORT int32_t kernel_statement_bind_parameter(KernelStatement* stmt, const char* name, const char* sql_type,
                                                      const char* value);
/*
 * Blocking. Executes the statement and waits for its result; on success *out
 * holds an executed-statement handle (release it with
 * kernel_executed_statement_close()). Fails with the statement's error:
 * KERNEL_ERR_SQL when it failed on the service, KERNEL_ERR_CANCELLED when it
 * was cancelled, KERNEL_ERR_TIMEOUT when it did not finish in time. Once the
 * request may have reached the service, the call's failure has retryable
 * false, whatever ended it, as the statement may have run: the connection
 * reset or closed before an answer ("connection lost before an answer; the
 * request is not sent again, as the server may have received it" on a
 * kept-alive one; the request is never sent twice), the answer cut short or
 * over its size limit, the time limit reached while waiting, and, after the
 * service accepted the statement, status polls that kept failing or the wait
 * for its end running out. When the request never left (connection refused,
 * name resolution, TLS handshake, a proxy refusing the tunnel), a network
 * error keeps retryable true. A request is never written into a kept-alive
 * HTTP/1.1 connection, plain or TLS, direct or through a proxy, on which
 * anything waits but TLS session tickets and key updates (read through the
 * connection's TLS; through an https:// proxy, the proxy's own, while anything
 * of the service's counts): the service's close (the end of the stream, a
 * reset, a TLS close_notify), any other TLS alert or handshake message (a
 * user_canceled alert, a certificate request), an answer nobody asked for,
 * part of a TLS record or of a handshake message, bytes that are no TLS.
 * (Where libcurl's TLS library is not the OpenSSL this library links, nothing
 * may wait, and a connection through an https:// proxy is not reused.) It
 * goes out on a new connection instead, and until it does it counts as never
 * sent, so a failure to get one keeps retryable true; only what arrives after
 * the request went out can be taken for its answer. HTTP/2 connections are
 * left to libcurl: a request that meets the server's close within a few
 * milliseconds there can fail with "Error in the HTTP2 framing layer", not
 * retryable, though it never reached the service.
 */
KERNEL_EXPORT int32_t kernel_statement_execute(KernelStatement* stmt, KernelExecutedStatement** out);
/* Asynchronous submission is not offered over this interface: always fails
 * with KERNEL_ERR_INVALID_ARGUMENT and reads neither argument. */
KERNEL_EXPORT int32_t kernel_statement_submit(KernelStatement* stmt, KernelExecutedStatement** out);
/* Releases the statement. Sends nothing: the latest execution's server
 * statement is closed by its executed-statement handle, whose reads fail
 * from now on (closing it still works). Cancellers stay usable. */
KERNEL_EXPORT int32_t kernel_statement_close(KernelStatement* stmt);

/*
 * A canceller cancels the statement's execution from another thread. It does
 * not depend on the statement handle and may outlive it; release it with
 * kernel_statement_canceller_free(), never while another thread uses it.
 */
KERNEL_EXPORT int32_t kernel_statement_canceller_new(KernelStatement* stmt, KernelStatementCanceller** out);
/*
 * Blocking; meant for a thread other than the one executing. Sets *sent to
 * false first (sent may be NULL). When the service has assigned the running
 * (or last) execution a statement id, sends one cancel request for it and
 * sets *sent to true; before that (nothing executed yet, or still in the
 * first round trip) it sends nothing and succeeds. The execution then fails
 * with KERNEL_ERR_CANCELLED if the service cancelled it in time.
 */
KERNEL_EXPORT int32_t kernel_statement_canceller_cancel(KernelStatementCanceller* canceller, bool* sent);
KERNEL_EXPORT int32_t kernel_statement_canceller_free(KernelStatementCanceller* canceller);

/* ==================================================================== */
/* Executed statements and result streams                                */
/* ==================================================================== */

/*
 * The result stream of an execution; only one per executed statement, ever.
 * The stream works through its executed statement: use the two from one
 * thread at a time, and close the stream before or after the executed
 * statement (after that, its reads fail with
 * KERNEL_ERR_INVALID_STATEMENT_HANDLE, closing it still works).
 */
KERNEL_EXPORT int32_t kernel_executed_statement_get_result_stream(KernelExecutedStatement* exec,
                                                                  KernelResultStream** out);
/* Rows changed by a data-changing statement; -1 when the execution reported
 * no count (then kernel_get_last_error() returns false) or on failure. */
KERNEL_EXPORT int64_t kernel_executed_statement_num_modified_rows(KernelExecutedStatement* exec);
/* The server statement id, owned by the handle and valid until it is
 * closed; NULL on failure. */
KERNEL_EXPORT const char* kernel_executed_statement_query_id(KernelExecutedStatement* exec);
/* Releases the handle; closes the server statement in the background unless
 * it is closed already (reading a result to its end closes it too). The
 * result's downloads stop at once: none starts afterwards, and those under
 * way are cut without being waited for. */
KERNEL_EXPORT int32_t kernel_executed_statement_close(KernelExecutedStatement* exec);

/*
 * Exports the stream's schema: a struct ("+s") with one child per column in
 * order (name, type, nullability, field metadata) and the schema's metadata.
 * No request. The host releases *out.
 */
KERNEL_EXPORT int32_t kernel_result_stream_get_schema(KernelResultStream* stream, struct ArrowSchema* out);
/*
 * Blocking. Reads the next record batch: *out_array becomes a struct array
 * of the batch's row count without validity bitmap, one child per column,
 * and *out_schema its struct type (field metadata, no schema metadata). The
 * host releases both. At the end of the data both structures are set to all
 * zeros (release == NULL) and KERNEL_OK is returned, again on every later
 * call; reaching the end of an executed statement's result closes its
 * server statement in the background.
 */
KERNEL_EXPORT int32_t kernel_result_stream_next_batch(KernelResultStream* stream, struct ArrowArray* out_array,
                                                      struct ArrowSchema* out_schema);
/* Releases the stream handle and gives its result up: its downloads stop
 * at once (none starts afterwards, those under way are cut without being
 * waited for). A stream taken from an executed statement leaves the server
 * statement to that handle; a metadata stream closes its own in the
 * background. Exported batches stay valid. */
KERNEL_EXPORT int32_t kernel_result_stream_close(KernelResultStream* stream);

/* ==================================================================== */
/* Catalog metadata                                                      */
/* ==================================================================== */
/*
 * Blocking. Each call answers one catalog question as a new result stream in
 * a fixed layout; release it with kernel_result_stream_close(). It does not
 * depend on the session handle afterwards. Optional names and patterns may
 * be NULL; NULL, "" and a text of white space all mean "not given". Patterns
 * are SQL LIKE patterns ("%" and "_"); exact names and patterns are at most
 * 255 bytes; an exact name must not contain a backtick. The strings are read
 * during the call only. A named object that does not exist gives an empty
 * stream, not an error.
 */
KERNEL_EXPORT int32_t kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out);
KERNEL_EXPORT int32_t kernel_metadata_list_schemas(KernelSession* session, const char* catalog,
                                                   const char* schema_pattern, KernelResultStream** out);
/* catalog is a pattern here; table_types a comma-separated list of table
 * types to keep (ASCII case ignored), NULL or empty for all. */
KERNEL_EXPORT int32_t kernel_metadata_list_tables(KernelSession* session, const char* catalog,
                                                  const char* schema_pattern, const char* table_pattern,
                                                  const char* table_types, KernelResultStream** out);
KERNEL_EXPORT int32_t kernel_metadata_list_columns(KernelSession* session, const char* catalog,
                                                   const char* schema_pattern, const char* table_pattern,
                                                   const char* column_pattern, KernelResultStream** out);
/* No request: the fixed list of table types. */
KERNEL_EXPORT int32_t kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out);
/* table is required; catalog and schema are required by the operation. */
KERNEL_EXPORT int32_t kernel_metadata_primary_keys(KernelSession* session, const char* catalog, const char* schema,
                                                   const char* table, KernelResultStream** out);
/* Without a foreign table: an empty stream. With one, the foreign catalog
 * and schema are required. */
KERNEL_EXPORT int32_t kernel_metadata_foreign_keys(KernelSession* session, const char* parent_catalog,
                                                   const char* parent_schema, const char* parent_table,
                                                   const char* foreign_catalog, const char* foreign_schema,
                                                   const char* foreign_table, KernelResultStream** out);
KERNEL_EXPORT int32_t kernel_metadata_functions(KernelSession* session, const char* catalog, const char* schema_pattern,
                                                const char* function_pattern, KernelResultStream** out);
KERNEL_EXPORT int32_t kernel_metadata_procedures(KernelSession* session, const char* catalog,
                                                 const char* schema_pattern, const char* procedure_pattern,
                                                 KernelResultStream** out);
KERNEL_EXPORT int32_t kernel_metadata_procedure_columns(KernelSession* session, const char* catalog,
                                                        const char* schema_pattern, const char* procedure_pattern,
                                                        const char* column_pattern, KernelResultStream** out);

/* ==================================================================== */
/* Logging                                                               */
/* ==================================================================== */
/*
 * The library's log goes nowhere until one of these two calls installs a
 * sink. The first installation wins for the life of the process: a later
 * call installs and changes nothing (its level, path or callback are not
 * used) and only reports the kind of sink it found, as said below. level:
 * "trace", "debug", "info", "warn" or "error" (any ASCII case); NULL or
 * invalid UTF-8 for the default (the QUILLMARSH_LOG environment variable,
 * else warn). Any other text is not refused: the sink is installed with
 * the default level and the call returns KERNEL_OK. "off" installs nothing
 * and returns KERNEL_OK, so a later call may still install.
 */

/*
 * Log lines go to path (appended; a directory gets "quillmarsh-sql-kernel.log")
 * or, with a NULL path, to stderr. When the file cannot be opened the lines
 * go to stderr and the call returns KERNEL_ERR_INTERNAL ("... fell back to
 * stderr"), and so does every later kernel_init_logging call, whatever it
 * asks. Otherwise, once a file or stderr sink is installed, later calls
 * return KERNEL_OK whatever level and path they ask for: nothing is opened
 * and the level stays. After a callback sink, or when another component
 * of the process took the library's log first (the Python module's
 * bridge), they return KERNEL_ERR_INTERNAL.
 */
KERNEL_EXPORT int32_t kernel_init_logging(const char* level, const char* path);

/*
 * Called once per admitted record, on whichever thread emits it (host threads
 * and "kernel-c-abi" workers, possibly several at once). level is "trace",
 * "debug", "info", "warn" or "error"; message is the text followed by
 * name=value fields. The strings are valid only during the call. Records the
 * callback causes itself are dropped. The callback may call non-blocking
 * functions; blocking ones fail there with KERNEL_ERR_INTERNAL. It runs with
 * the calling thread's cancellation disabled: a pthread_cancel() of that
 * thread acts at its next cancellation point after the record. A callback
 * that calls fork() on a worker must exec or _exit() in the child; a child
 * that returns from the callback there ends at once with exit status 70
 * (see "Fork"). A worker the library's exit step stopped waiting for (the
 * callback held it past the step's 2 seconds) stops for good when the
 * callback returns (see "Exit").
 */
typedef void (*KernelLogCallback)(const char* level, const char* target, const char* message, void* user_data);
/* callback and user_data must stay valid for the life of the process. The
 * same callback and user_data again return KERNEL_OK; another callback or
 * user_data, or any call after kernel_init_logging installed its sink,
 * return KERNEL_ERR_INTERNAL and that callback receives nothing. */
KERNEL_EXPORT int32_t kernel_init_logging_callback(const char* level, KernelLogCallback callback, void* user_data);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUILLMARSH_SQL_KERNEL_H */
