/*
 * A native host of the C interface, in plain C11 with POSIX threads and only
 * the public header: the scenarios a C host runs against the local warehouse
 * service. The harness (test_c_host.py) prepares the service for each
 * scenario, runs this program and checks what the service saw.
 *
 *   c_host SCENARIO [ARG]  with QMK_HOST=http://127.0.0.1:PORT
 *
 * Scenarios: query, cancel, first_calls, last_errors, log_callback, misuse,
 * fork, fork_token_wait, fork_telemetry_upload, fork_log_pipe, fork_log_open,
 * fork_stress, fork_threads, fork_inherited, fork_inherited_growth,
 * fork_first_open, cancel_logging
 * SINK: exit status 0 when every check held; each failed check prints
 * "FAIL". The exit_* scenarios leave in one of the ways a host may leave
 * while the library still works (see below): by return from main or exit(),
 * with threads blocked in calls, from a forked child, through an exit
 * handler of their own. They end with status 7 when every check held.
 */
#if defined(__SANITIZE_ADDRESS__)
#define _GNU_SOURCE /* pthread_getattr_np, for a cancelled thread's stack */
#else
#define _POSIX_C_SOURCE 200809L
#endif

#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quillmarsh_sql_kernel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
/* The sanitizer's allocator's count, which GCC 12 declares in no header. */
size_t __sanitizer_get_current_allocated_bytes(void);
#endif

static int g_failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                   \
    }                                                                 \
  } while (0)

/* The calling thread's last error message, or "" when it has none. */
static const char* last_message(void) {
  KernelLastError e;
  return kernel_get_last_error(&e) ? e.message : "";
}

static int32_t last_code(void) {
  KernelLastError e;
  return kernel_get_last_error(&e) ? e.code : 0;
}

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* Checks a failing call's result code and last-error message. */
#define CHECK_FAILS(call, code, message)                                                                     \
  do {                                                                                                       \
    int32_t rc_ = (call);                                                                                    \
    if (rc_ != (code) || strcmp(last_message(), (message)) != 0) {                                           \
      fprintf(stderr, "FAIL %s:%d: %s gave %d \"%s\", expected %d \"%s\"\n", __FILE__, __LINE__, #call, rc_, \
              last_message(), (code), (message));                                                            \
      ++g_failures;                                                                                          \
    }                                                                                                        \
  } while (0)

#define CHECK_OK(call)                                                                                    \
  do {                                                                                                    \
    int32_t rc_ = (call);                                                                                 \
    if (rc_ != KERNEL_OK) {                                                                               \
      fprintf(stderr, "FAIL %s:%d: %s gave %d \"%s\"\n", __FILE__, __LINE__, #call, rc_, last_message()); \
      ++g_failures;                                                                                       \
    }                                                                                                     \
  } while (0)

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static const char* host(void) {
  const char* h = getenv("QMK_HOST");
  if (h == NULL) {
    fprintf(stderr, "QMK_HOST is not set\n");
    exit(2);
  }
  return h;
}

static void use_pat(KernelSessionConfig* config) {
  CHECK_OK(kernel_session_config_set_auth_pat(config, "c-host-token"));
}

/* A session configured by configure (authentication included). */
static KernelSession* open_session_with(void (*configure)(KernelSessionConfig*)) {
  KernelSessionConfig* config = NULL;
  CHECK_OK(kernel_session_config_new(&config));
  CHECK_OK(kernel_session_config_set_http_path(config, host(), "/sql/1.0/warehouses/c-host"));
  configure(config);
  /* Quick retries: the scenarios never wait on the service's back-off. */
  CHECK_OK(kernel_session_config_set_retry_config(config, 10, 20, 2, 0));
  KernelSession* session = NULL;
  int32_t rc = kernel_session_open(config, &session);
  if (rc != KERNEL_OK) {
    fprintf(stderr, "FAIL: kernel_session_open gave %d \"%s\"\n", rc, last_message());
    exit(1);
  }
  return session;
}

static KernelSession* open_session(void) { return open_session_with(use_pat); }

/* ---------------------------------------------------------------------- */
/* query: the main road, with the exported structures read by hand         */

enum { kMaxBatches = 4096 };

/* One row of the query's result: id BIGINT, name VARCHAR. */
static int64_t column_int(const struct ArrowSchema* type, const struct ArrowArray* col, int64_t row) {
  int64_t i = col->offset + row;
  if (strcmp(type->format, "l") == 0) return ((const int64_t*)col->buffers[1])[i];
  if (strcmp(type->format, "i") == 0) return ((const int32_t*)col->buffers[1])[i];
  fprintf(stderr, "FAIL: unexpected integer format %s\n", type->format);
  ++g_failures;
  return -1;
}

static int column_text_equals(const struct ArrowArray* col, int64_t row, const char* expected) {
  const int32_t* offsets = (const int32_t*)col->buffers[1];
  const char* chars = (const char*)col->buffers[2];
  int64_t i = col->offset + row;
  size_t len = (size_t)(offsets[i + 1] - offsets[i]);
  return len == strlen(expected) && memcmp(chars + offsets[i], expected, len) == 0;
}

static int is_all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* Checks every row of the batches against "id = first + k, name = 'row ' || id". */
static int64_t check_rows(struct ArrowArray* arrays, struct ArrowSchema* types, int batches, int64_t first) {
  int64_t expected = first;
  char name[64];
  for (int b = 0; b < batches; ++b) {
    const struct ArrowArray* a = &arrays[b];
    const struct ArrowSchema* t = &types[b];
    for (int64_t r = 0; r < a->length; ++r, ++expected) {
      int64_t id = column_int(t->children[0], a->children[0], r);
      snprintf(name, sizeof name, "row %" PRId64, expected);
      if (id != expected || !column_text_equals(a->children[1], r, name)) {
        fprintf(stderr, "FAIL: row %" PRId64 " of batch %d: id %" PRId64 ", expected %" PRId64 "\n", r, b, id,
                expected);
        ++g_failures;
        return expected;
      }
    }
  }
  return expected;
}

static int scenario_query(void) {
  const char* sql = getenv("QMK_SQL");
  const char* first_text = getenv("QMK_FIRST");
  const char* rows_text = getenv("QMK_ROWS");
  if (sql == NULL || first_text == NULL || rows_text == NULL) {
    fprintf(stderr, "query needs QMK_SQL, QMK_FIRST and QMK_ROWS\n");
    return 2;
  }
  const int64_t first = strtoll(first_text, NULL, 10);
  const int64_t rows = strtoll(rows_text, NULL, 10);

  KernelSession* session = open_session();
  bool flag = false;
  CHECK_OK(kernel_session_is_open(session, &flag));
  CHECK(flag);
  CHECK_OK(kernel_session_get_autocommit(session, &flag));
  CHECK(flag);

  KernelStatement* stmt = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));
  CHECK_OK(kernel_statement_set_sql(stmt, sql));
  CHECK_OK(kernel_statement_bind_int64(stmt, 1, first));
  CHECK_OK(kernel_statement_bind_string(stmt, 2, "no such name"));

  KernelExecutedStatement* exec = NULL;
  CHECK_OK(kernel_statement_execute(stmt, &exec));
  if (exec == NULL) return 1;
  const char* query_id = kernel_executed_statement_query_id(exec);
  CHECK(query_id != NULL && query_id[0] != '\0');
  CHECK(kernel_executed_statement_num_modified_rows(exec) == -1);
  KernelLastError none;
  CHECK(!kernel_get_last_error(&none)); /* -1 without an error: no count */

  KernelResultStream* stream = NULL;
  CHECK_OK(kernel_executed_statement_get_result_stream(exec, &stream));

  struct ArrowSchema schema;
  CHECK_OK(kernel_result_stream_get_schema(stream, &schema));
  CHECK(strcmp(schema.format, "+s") == 0);
  CHECK(schema.n_children == 2);
  CHECK(strcmp(schema.children[0]->name, "id") == 0);
  CHECK(strcmp(schema.children[1]->name, "name") == 0);
  CHECK(strcmp(schema.children[1]->format, "u") == 0);
  CHECK(schema.release != NULL);

  /* Kept past every close, released at the very end. */
  static struct ArrowArray arrays[kMaxBatches];
  static struct ArrowSchema types[kMaxBatches];
  int batches = 0;
  int64_t total = 0;
  for (;;) {
    if (batches == kMaxBatches) {
      fprintf(stderr, "FAIL: more than %d batches\n", kMaxBatches);
      return 1;
    }
    struct ArrowArray* a = &arrays[batches];
    struct ArrowSchema* t = &types[batches];
    memset(a, 0xAB, sizeof *a); /* whatever was there must be overwritten */
    memset(t, 0xAB, sizeof *t);
    int32_t rc = kernel_result_stream_next_batch(stream, a, t);
    CHECK(rc == KERNEL_OK);
    if (rc != KERNEL_OK) break;
    if (a->release == NULL) {
      CHECK(is_all_zero(a, sizeof *a));
      CHECK(is_all_zero(t, sizeof *t));
      break;
    }
    CHECK(strcmp(t->format, "+s") == 0);
    CHECK(t->n_children == 2 && a->n_children == 2);
    CHECK(a->n_buffers == 1 && a->buffers[0] == NULL);
    CHECK(a->null_count == 0);
    CHECK(a->offset == 0);
    CHECK(strcmp(t->children[0]->name, "id") == 0);
    CHECK(a->children[0]->length == a->length && a->children[1]->length == a->length);
    total += a->length;
    ++batches;
  }
  /* The end is reported again, with both structures zeroed. */
  struct ArrowArray end_array;
  struct ArrowSchema end_type;
  CHECK_OK(kernel_result_stream_next_batch(stream, &end_array, &end_type));
  CHECK(end_array.release == NULL && end_type.release == NULL);
  CHECK(total == rows);
  printf("query: %d batches, %" PRId64 " rows\n", batches, total);

  /* Close everything, then read and release what was exported. */
  CHECK_OK(kernel_result_stream_close(stream));
  CHECK_OK(kernel_executed_statement_close(exec));
  CHECK_OK(kernel_statement_close(stmt));
  CHECK_OK(kernel_session_close(session));
  CHECK(check_rows(arrays, types, batches, first) == first + rows);
  for (int b = 0; b < batches; ++b) {
    arrays[b].release(&arrays[b]);
    types[b].release(&types[b]);
    CHECK(arrays[b].release == NULL && types[b].release == NULL);
  }
  CHECK(strcmp(schema.children[0]->name, "id") == 0);
  schema.release(&schema);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* cancel: a canceller on another thread while execute blocks              */

struct ExecuteJob {
  KernelStatement* stmt;
  KernelExecutedStatement* exec;
  int32_t rc;
  char message[512];
};

static void* execute_thread(void* arg) {
  struct ExecuteJob* job = (struct ExecuteJob*)arg;
  job->rc = kernel_statement_execute(job->stmt, &job->exec);
  snprintf(job->message, sizeof job->message, "%s", last_message());
  return NULL;
}

/* Until the service has given the statement an id, a cancel finds
 * nothing; once it has, one cancel request goes out. True when it went out
 * within limit_s seconds. */
static bool cancel_once_known(KernelStatementCanceller* canceller, double limit_s) {
  bool sent = false;
  const double deadline = now_s() + limit_s;
  while (!sent && now_s() < deadline) {
    CHECK_OK(kernel_statement_canceller_cancel(canceller, &sent));
    if (!sent) sleep_ms(5);
  }
  return sent;
}

static int scenario_cancel(void) {
  KernelSession* session = open_session();
  KernelStatement* stmt = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));

  /* Nothing executed yet: nothing to cancel, nothing sent. */
  KernelStatementCanceller* canceller = NULL;
  CHECK_OK(kernel_statement_canceller_new(stmt, &canceller));
  bool sent = true;
  CHECK_OK(kernel_statement_canceller_cancel(canceller, &sent));
  CHECK(!sent);
  CHECK_OK(kernel_statement_canceller_cancel(canceller, NULL));

  CHECK_OK(kernel_statement_set_sql(stmt, "SELECT 1 AS x -- cancel-me"));
  struct ExecuteJob job = {stmt, NULL, -1, ""};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, execute_thread, &job) == 0);

  CHECK(cancel_once_known(canceller, 30.0));
  pthread_join(thread, NULL);
  if (job.rc != KERNEL_ERR_CANCELLED) {
    fprintf(stderr, "FAIL: execute gave %d \"%s\", expected %d\n", job.rc, job.message, KERNEL_ERR_CANCELLED);
    ++g_failures;
  }
  CHECK(job.exec == NULL);

  /* The canceller outlives its statement. */
  CHECK_OK(kernel_statement_close(stmt));
  CHECK_OK(kernel_statement_canceller_free(canceller));
  CHECK_OK(kernel_session_close(session));
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* first_calls: many threads make the process's first blocking calls       */

enum { kThreads = 16 };
static pthread_barrier_t g_barrier;

static int count_runtime_threads(void) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == NULL) return -1;
  int n = 0;
  struct dirent* e;
  char path[300], comm[64];
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f == NULL) continue;
    if (fgets(comm, sizeof comm, f) != NULL && strcmp(comm, "kernel-c-abi\n") == 0) ++n;
    fclose(f);
  }
  closedir(dir);
  return n;
}

struct FirstCall {
  int32_t rc;
  char message[256];
};

static void* first_call_thread(void* arg) {
  struct FirstCall* call = (struct FirstCall*)arg;
  KernelSessionConfig* config = NULL;
  kernel_session_config_new(&config);
  pthread_barrier_wait(&g_barrier);
  /* No connection: refused by the opening itself, on the runtime. */
  call->rc = kernel_session_open(config, &(KernelSession*){NULL});
  snprintf(call->message, sizeof call->message, "%s", last_message());
  return NULL;
}

static int scenario_first_calls(void) {
  CHECK(count_runtime_threads() == 0);
  pthread_t threads[kThreads];
  struct FirstCall calls[kThreads];
  pthread_barrier_init(&g_barrier, NULL, kThreads);
  for (int i = 0; i < kThreads; ++i) CHECK(pthread_create(&threads[i], NULL, first_call_thread, &calls[i]) == 0);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  for (int i = 0; i < kThreads; ++i) {
    CHECK(calls[i].rc == KERNEL_ERR_INVALID_ARGUMENT);
    CHECK(strcmp(calls[i].message, "session config requires a connection (set_warehouse or set_http_path)") == 0);
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  int expected = cpus < 2 ? 2 : (int)cpus;
  int runtime_threads = count_runtime_threads();
  printf("first_calls: %d kernel-c-abi threads, %ld processors\n", runtime_threads, cpus);
  CHECK(runtime_threads == expected);
  /* More calls reuse the one runtime. */
  KernelSessionConfig* config = NULL;
  CHECK_OK(kernel_session_config_new(&config));
  CHECK(kernel_session_open(config, &(KernelSession*){NULL}) == KERNEL_ERR_INVALID_ARGUMENT);
  CHECK(count_runtime_threads() == expected);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* last_errors: each thread keeps its own                                  */

struct ErrorJob {
  int index;
  int ok;
};

static void* error_thread(void* arg) {
  struct ErrorJob* job = (struct ErrorJob*)arg;
  KernelSessionConfig* config = NULL;
  kernel_session_config_new(&config);
  char key[32], expected_prefix[64];
  snprintf(key, sizeof key, "no_such_key_%d", job->index);
  snprintf(expected_prefix, sizeof expected_prefix, "%s", key);
  int32_t rc = kernel_session_config_set_client_conf(config, key, "1");
  /* Every thread has failed before any reads its error back. */
  pthread_barrier_wait(&g_barrier);
  KernelLastError e;
  job->ok =
      rc == KERNEL_ERR_INVALID_ARGUMENT && kernel_get_last_error(&e) && e.code == rc && strstr(e.message, key) != NULL;
  /* Reading does not clear; freeing a config does not either. */
  KernelLastError again;
  kernel_session_config_free(config);
  job->ok = job->ok && kernel_get_last_error(&again) && again.message == e.message;
  /* Any other call empties it. */
  job->ok = job->ok && kernel_session_config_new(&config) == KERNEL_OK && !kernel_get_last_error(&e);
  kernel_session_config_free(config);
  return NULL;
}

static void* silent_thread(void* arg) {
  (void)arg;
  KernelLastError e;
  pthread_barrier_wait(&g_barrier);
  *(int*)arg = !kernel_get_last_error(&e);
  return NULL;
}

static int scenario_last_errors(void) {
  pthread_t threads[kThreads];
  struct ErrorJob jobs[kThreads];
  int silent_ok = 0;
  pthread_barrier_init(&g_barrier, NULL, kThreads + 1);
  for (int i = 0; i < kThreads; ++i) {
    jobs[i].index = i;
    jobs[i].ok = 0;
    CHECK(pthread_create(&threads[i], NULL, error_thread, &jobs[i]) == 0);
  }
  pthread_t silent;
  CHECK(pthread_create(&silent, NULL, silent_thread, &silent_ok) == 0);
  for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  pthread_join(silent, NULL);
  for (int i = 0; i < kThreads; ++i) CHECK(jobs[i].ok);
  CHECK(silent_ok);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* log_callback: a blocking call made from a callback on a runtime worker  */

static _Atomic(KernelSession*) g_log_session = NULL;
static atomic_int g_blocking_rc = -1;
static atomic_int g_nonblocking_rc = -1;
static atomic_int g_records = 0;
static char g_blocking_message[512];

/* Whether the calling thread's name starts with prefix. */
static int thread_named(const char* prefix) {
  char comm[64] = "";
  FILE* f = fopen("/proc/thread-self/comm", "r");
  if (f == NULL) return 0;
  if (fgets(comm, sizeof comm, f) == NULL) comm[0] = '\0';
  fclose(f);
  return starts_with(comm, prefix);
}

static int on_runtime_worker(void) { return thread_named("kernel-c-abi\n"); }

static void log_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)user_data;
  atomic_fetch_add(&g_records, 1);
  if (level == NULL || target == NULL || message == NULL) return;
  KernelSession* session = atomic_load(&g_log_session);
  if (session == NULL || !on_runtime_worker()) return;
  int expected = -1;
  /* Once: the first record seen on a worker while the session is open. */
  if (!atomic_compare_exchange_strong(&g_blocking_rc, &expected, -2)) return;
  int32_t rc = kernel_session_test(session);
  snprintf(g_blocking_message, sizeof g_blocking_message, "%s", last_message());
  bool open = false;
  atomic_store(&g_nonblocking_rc, kernel_session_is_open(session, &open));
  atomic_store(&g_blocking_rc, rc);
}

static int g_user_data;

static int scenario_log_callback(void) {
  CHECK_OK(kernel_init_logging_callback("trace", log_callback, &g_user_data));
  /* The same callback again is fine; anything else is refused. */
  CHECK_OK(kernel_init_logging_callback("debug", log_callback, &g_user_data));
  CHECK(kernel_init_logging_callback("debug", log_callback, NULL) == KERNEL_ERR_INTERNAL);
  CHECK(starts_with(last_message(), "kernel_init_logging_callback: a different callback sink"));
  CHECK(kernel_init_logging("debug", NULL) == KERNEL_ERR_INTERNAL);
  CHECK(starts_with(last_message(), "kernel_init_logging: a callback log sink was already installed"));

  KernelSession* session = open_session();
  atomic_store(&g_log_session, session);
  KernelStatement* stmt = NULL;
  const double deadline = now_s() + 30.0;
  /* Workers log while they run statements; run some until one has tried. */
  while (atomic_load(&g_blocking_rc) < 0 && now_s() < deadline) {
    CHECK_OK(kernel_session_new_statement(session, &stmt));
    CHECK_OK(kernel_statement_set_sql(stmt, "SELECT 42 AS answer"));
    KernelExecutedStatement* exec = NULL;
    CHECK_OK(kernel_statement_execute(stmt, &exec));
    if (exec != NULL) kernel_executed_statement_close(exec);
    kernel_statement_close(stmt);
  }
  atomic_store(&g_log_session, NULL);
  CHECK(atomic_load(&g_records) > 0);
  CHECK(atomic_load(&g_blocking_rc) == KERNEL_ERR_INTERNAL);
  CHECK(strcmp(g_blocking_message,
               "kernel C ABI called from within a asio runtime thread; entry points must be invoked from a native "
               "(non-async-runtime) thread") == 0);
  CHECK(atomic_load(&g_nonblocking_rc) == KERNEL_OK);
  /* The refused call ran nothing: the session is still usable. */
  CHECK_OK(kernel_session_test(session));
  CHECK_OK(kernel_session_close(session));
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* misuse: bad input of every kind gives a result code, never a crash      */

static int scenario_misuse(void) {
  KernelLastError e;
  CHECK(!kernel_get_last_error(NULL));

  /* NULL handles and out-pointers. */
  CHECK_FAILS(kernel_session_config_new(NULL), 1, "kernel_session_config_new: out must not be null");
  kernel_session_config_free(NULL);
  CHECK(kernel_get_last_error(&e)); /* config_free leaves the error alone */
  CHECK_FAILS(kernel_session_config_set_warehouse(NULL, NULL, NULL), 1, "config handle must not be null");
  CHECK_FAILS(kernel_session_open(NULL, NULL), 1, "kernel_session_open: config and out must be non-null");
  CHECK_FAILS(kernel_session_close(NULL), 1, "kernel_session_close: session must not be null");
  CHECK_FAILS(kernel_session_get_autocommit(NULL, NULL), 1, "kernel_session_get_autocommit: session must not be null");
  CHECK_FAILS(kernel_session_new_statement(NULL, NULL), 1,
              "kernel_session_new_statement: session and out must be non-null");
  CHECK_FAILS(kernel_statement_set_sql(NULL, "SELECT 1"), 1, "statement handle must not be null");
  CHECK_FAILS(kernel_statement_execute(NULL, NULL), 1, "kernel_statement_execute: stmt must not be null");
  CHECK_FAILS(kernel_statement_canceller_free(NULL), 1, "kernel_statement_canceller_free: handle must not be null");
  CHECK_FAILS(kernel_executed_statement_close(NULL), 1, "kernel_executed_statement_close: exec must not be null");
  CHECK(kernel_executed_statement_query_id(NULL) == NULL);
  CHECK(strcmp(last_message(), "kernel_executed_statement_query_id: exec must not be null") == 0);
  CHECK(kernel_executed_statement_num_modified_rows(NULL) == -1);
  CHECK_FAILS(kernel_result_stream_close(NULL), 1, "kernel_result_stream_close: stream must not be null");
  CHECK_FAILS(kernel_result_stream_next_batch(NULL, NULL, NULL), 1,
              "kernel_result_stream_next_batch: stream must not be null");
  CHECK_FAILS(kernel_metadata_list_catalogs(NULL, NULL), 1, "metadata: session must not be null");
  CHECK_FAILS(kernel_init_logging_callback("off", NULL, NULL), 1, "kernel log callback must not be NULL");
  CHECK_FAILS(kernel_statement_submit(NULL, NULL), 1,
              "async submit is not exposed over the v0 C ABI; use the synchronous execute path");

  /* Texts that are not UTF-8. */
  KernelSessionConfig* config = NULL;
  CHECK_OK(kernel_session_config_new(&config));
  CHECK_FAILS(kernel_session_config_set_warehouse(config, "\xff\xfe", "wh"), 1, "host is not valid UTF-8");
  CHECK_FAILS(kernel_session_config_set_auth_pat(config, "\xc3\x28"), 1, "token is not valid UTF-8");
  CHECK_FAILS(kernel_session_config_set_proxy(config, "http://p", "\xed\xa0\x80", NULL, NULL), 1,
              "proxy username is not valid UTF-8"); /* a UTF-16 surrogate */
  kernel_session_config_free(config);
  /* Freed twice: ignored, no crash. */
  kernel_session_config_free(config);
  /* A freed configuration is no longer a configuration. */
  CHECK_FAILS(kernel_session_config_set_ignore_transactions(config, false), 1,
              "config handle is not a live session configuration handle (released already, or a handle of another "
              "kind)");

  KernelSession* session = open_session();
  KernelStatement* stmt = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));

  /* A handle of the wrong kind. */
  CHECK_FAILS(kernel_session_test((KernelSession*)stmt), 1,
              "kernel_session_test: session is not a live session handle (released already, or a handle of another "
              "kind)");
  CHECK_FAILS(kernel_statement_close((KernelStatement*)session), 1,
              "kernel_statement_close: stmt is not a live statement handle (released already, or a handle of "
              "another kind)");

  /* Ordinals and values. */
  CHECK_OK(kernel_statement_bind_int64(stmt, 65536, 1));
  CHECK_FAILS(kernel_statement_bind_int64(stmt, 65537, 1), 1,
              "positional parameter ordinal 65537 exceeds the maximum of 65536");
  CHECK_FAILS(kernel_statement_bind_bool(stmt, 0, true), 1, "positional parameter ordinal must be >= 1 (1-based)");
  CHECK_FAILS(kernel_statement_bind_string(stmt, 70000, NULL), 1, "string parameter value must not be null");
  CHECK_FAILS(kernel_statement_bind_string(stmt, 1, "\x80"), 1, "string parameter is not valid UTF-8");
  CHECK_FAILS(kernel_statement_set_sql(stmt, "SELECT \xff"), 1, "sql is not valid UTF-8");
  CHECK_FAILS(kernel_statement_bind_parameter(stmt, NULL, "", "1"), 1, "parameter sql_type must not be empty");

  /* A typed bind mixed with a raw parameter: both accepted, execute refuses. */
  CHECK_OK(kernel_statement_set_sql(stmt, "SELECT ? AS a"));
  CHECK_OK(kernel_statement_bind_int64(stmt, 1, 7));
  CHECK_OK(kernel_statement_bind_parameter(stmt, "", "INT", "7"));
  KernelExecutedStatement* exec = NULL;
  CHECK_FAILS(kernel_statement_execute(stmt, &exec), 1,
              "raw parameters cannot be mixed with positional/named TypedValue params");
  CHECK(exec == NULL);

  /* An executed statement invalidated by re-execution. */
  CHECK_OK(kernel_statement_set_sql(stmt, "SELECT ? AS a"));
  CHECK_OK(kernel_statement_bind_parameter(stmt, NULL, "INT", "5"));
  KernelExecutedStatement* first = NULL;
  CHECK_OK(kernel_statement_execute(stmt, &first));
  KernelResultStream* first_stream = NULL;
  CHECK_OK(kernel_executed_statement_get_result_stream(first, &first_stream));
  CHECK_FAILS(kernel_executed_statement_get_result_stream(first, &(KernelResultStream*){NULL}), 1,
              "a result stream has already been taken from this executed statement; only one is allowed");
  KernelExecutedStatement* second = NULL;
  CHECK_OK(kernel_statement_execute(stmt, &second));
  struct ArrowArray array;
  struct ArrowSchema type;
  CHECK_FAILS(kernel_result_stream_next_batch(first_stream, &array, &type), 11,
              "result stream's executed statement was invalidated by a re-execute or close on its parent statement; "
              "drain/close the stream before closing the statement");
  CHECK(kernel_executed_statement_query_id(first) == NULL && last_code() == 11);
  CHECK_OK(kernel_result_stream_close(first_stream));
  CHECK_OK(kernel_executed_statement_close(first));

  /* A stream used after its executed statement was closed. */
  KernelResultStream* stream = NULL;
  CHECK_OK(kernel_executed_statement_get_result_stream(second, &stream));
  CHECK_OK(kernel_executed_statement_close(second));
  CHECK_FAILS(kernel_result_stream_get_schema(stream, &type), 11,
              "result stream used after its executed statement was closed");
  CHECK_FAILS(kernel_result_stream_next_batch(stream, &array, &type), 11,
              "result stream used after its executed statement was closed");
  CHECK_OK(kernel_result_stream_close(stream));

  /* Closing twice. */
  CHECK_FAILS(kernel_result_stream_close(stream), 1,
              "kernel_result_stream_close: stream is not a live result stream handle (released already, or a handle "
              "of another kind)");
  CHECK_FAILS(kernel_executed_statement_close(second), 1,
              "kernel_executed_statement_close: exec is not a live executed statement handle (released already, or "
              "a handle of another kind)");
  KernelStatementCanceller* canceller = NULL;
  CHECK_OK(kernel_statement_canceller_new(stmt, &canceller));
  CHECK_OK(kernel_statement_canceller_free(canceller));
  CHECK(kernel_statement_canceller_free(canceller) == KERNEL_ERR_INVALID_ARGUMENT);

  /* An executed statement whose statement was closed. */
  KernelExecutedStatement* orphan = NULL;
  CHECK_OK(kernel_statement_execute(stmt, &orphan));
  CHECK_OK(kernel_statement_close(stmt));
  CHECK(kernel_statement_close(stmt) == KERNEL_ERR_INVALID_ARGUMENT);
  CHECK(kernel_executed_statement_num_modified_rows(orphan) == -1);
  CHECK(strcmp(last_message(),
               "executed statement was invalidated by a re-execute or close on its parent statement; query "
               "num_modified_rows before closing the statement") == 0);
  CHECK_FAILS(kernel_executed_statement_get_result_stream(orphan, &stream), 11,
              "executed statement was invalidated by a re-execute or close on its parent statement; drain/close "
              "result streams and executed handles before closing the statement");
  CHECK_OK(kernel_executed_statement_close(orphan));

  CHECK_OK(kernel_session_close(session));
  CHECK(kernel_session_close(session) == KERNEL_ERR_INVALID_ARGUMENT);
  CHECK(strstr(last_message(), "is not a live session handle") != NULL);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* exit_*: the ways a host leaves while the library may still be at work   */
/*                                                                          */
/* Each runs QMK_SQL (a result the harness has put behind presigned links,  */
/* in many chunks), reads its first batch, so downloads and decodes of the  */
/* following chunks are under way, and leaves with kExitStatus: the         */
/* process must end with exactly that status, nothing else.                 */

enum { kExitStatus = 7 };

/* A host's own exit handler, registered before its first call into the
 * library, runs after the library's and Arrow's: one that takes a while
 * (QMK_EXIT_LINGER_MS) leaves time to whatever the library still runs. */
static long g_linger_ms = 0;

static void linger_at_exit(void) { sleep_ms(g_linger_ms); }

static void register_linger(void) {
  const char* v = getenv("QMK_EXIT_LINGER_MS");
  g_linger_ms = v != NULL ? strtol(v, NULL, 10) : 0;
  if (g_linger_ms > 0) atexit(linger_at_exit);
}

struct Query {
  KernelStatement* stmt;
  KernelExecutedStatement* exec;
  KernelResultStream* stream;
};

static const char* env_or_die(const char* name) {
  const char* v = getenv(name);
  if (v == NULL) {
    fprintf(stderr, "%s is not set\n", name);
    exit(2);
  }
  return v;
}

static struct Query start_query(KernelSession* session, const char* sql) {
  struct Query q = {NULL, NULL, NULL};
  CHECK_OK(kernel_session_new_statement(session, &q.stmt));
  CHECK_OK(kernel_statement_set_sql(q.stmt, sql));
  CHECK_OK(kernel_statement_execute(q.stmt, &q.exec));
  if (q.exec != NULL) CHECK_OK(kernel_executed_statement_get_result_stream(q.exec, &q.stream));
  return q;
}

static void read_batch(struct Query* q, struct ArrowArray* a, struct ArrowSchema* t) {
  memset(a, 0, sizeof *a);
  memset(t, 0, sizeof *t);
  if (q->stream != NULL) CHECK_OK(kernel_result_stream_next_batch(q->stream, a, t));
  CHECK(a->release != NULL && a->length > 0);
}

static void release_batch(struct ArrowArray* a, struct ArrowSchema* t) {
  if (a->release != NULL) a->release(a);
  if (t->release != NULL) t->release(t);
}

/* Reads the next batch of a query that must have one, and releases it. */
static void read_and_release_batch(struct Query* q) {
  struct ArrowArray a;
  struct ArrowSchema t;
  read_batch(q, &a, &t);
  release_batch(&a, &t);
}

static void close_query(struct Query* q) {
  CHECK_OK(kernel_result_stream_close(q->stream));
  CHECK_OK(kernel_executed_statement_close(q->exec));
  CHECK_OK(kernel_statement_close(q->stmt));
}

/* kExitStatus when every check held, by return from main or by exit(). */
static int leave(const char* name, int by_exit) {
  int status = g_failures == 0 ? kExitStatus : 1;
  printf("%s: leaving with status %d by %s\n", name, status, by_exit ? "exit()" : "returning from main");
  fflush(stdout);
  if (by_exit) exit(status);
  return status;
}

/* Opens a session, reads the first batch of QMK_SQL and releases it, then
 * closes every handle. */
static void read_first_batch_and_close(void) {
  KernelSession* session = open_session();
  struct Query q = start_query(session, env_or_die("QMK_SQL"));
  read_and_release_batch(&q);
  close_query(&q);
  CHECK_OK(kernel_session_close(session));
}

/* Every handle closed, the first batch read and released. */
static int scenario_exit_closed(const char* name, int by_exit) {
  read_first_batch_and_close();
  return leave(name, by_exit);
}

/* Every handle closed, one exported batch still held at exit (reachable). */
static struct ArrowArray g_held_array;
static struct ArrowSchema g_held_type;

static int scenario_exit_batch_held(const char* name) {
  KernelSession* session = open_session();
  struct Query q = start_query(session, env_or_die("QMK_SQL"));
  read_batch(&q, &g_held_array, &g_held_type);
  close_query(&q);
  CHECK_OK(kernel_session_close(session));
  return leave(name, 0);
}

/* Nothing closed: one result partly read, one not read at all. */
static int scenario_exit_unread(const char* name) {
  const char* sql = env_or_die("QMK_SQL");
  KernelSession* session = open_session();
  struct Query partly = start_query(session, sql);
  read_and_release_batch(&partly);
  struct Query unread = start_query(session, sql);
  CHECK(unread.stream != NULL);
  return leave(name, 0);
}

/* Host threads blocked in calls at exit: one in execute of a statement that
 * runs for long (QMK_SLOW_SQL), one in next_batch on a stalled chunk. The
 * main thread leaves once the harness, which sees both calls reach the
 * service, writes a line to its stdin. */
static atomic_int g_calls_started = 0;

static void* blocked_execute_thread(void* arg) {
  (void)arg;
  KernelSession* session = open_session();
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* exec = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));
  CHECK_OK(kernel_statement_set_sql(stmt, env_or_die("QMK_SLOW_SQL")));
  atomic_fetch_add(&g_calls_started, 1);
  kernel_statement_execute(stmt, &exec); /* whatever it gives once exit began */
  return NULL;
}

static void* blocked_next_batch_thread(void* arg) {
  (void)arg;
  KernelSession* session = open_session();
  struct Query q = start_query(session, env_or_die("QMK_SQL"));
  struct ArrowArray a;
  struct ArrowSchema t;
  read_and_release_batch(&q);
  atomic_fetch_add(&g_calls_started, 1);
  /* Batches of the first chunk, then the stalled one. */
  while (q.stream != NULL && kernel_result_stream_next_batch(q.stream, &a, &t) == KERNEL_OK && a.release != NULL) {
    release_batch(&a, &t);
  }
  return NULL;
}

static int scenario_exit_blocked(const char* name) {
  pthread_t threads[2];
  CHECK(pthread_create(&threads[0], NULL, blocked_execute_thread, NULL) == 0);
  CHECK(pthread_create(&threads[1], NULL, blocked_next_batch_thread, NULL) == 0);
  const double deadline = now_s() + 60.0;
  while (atomic_load(&g_calls_started) < 2 && now_s() < deadline) sleep_ms(5);
  CHECK(atomic_load(&g_calls_started) == 2);
  printf("%s: calls started\n", name);
  fflush(stdout);
  /* The harness writes a line once the service has seen both calls; at
   * the end of the input the host leaves at once. */
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = '\0';
  return leave(name, 0);
}

/* A log callback at trace level, every handle closed before leaving. */
static atomic_long g_exit_records = 0;
static _Thread_local char g_last_record[256];

static void counting_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)user_data;
  (void)level;
  (void)target;
  atomic_fetch_add(&g_exit_records, 1);
  /* Reads the whole text, as a host writing it somewhere would. */
  size_t n = strlen(message);
  if (n >= sizeof g_last_record) n = sizeof g_last_record - 1;
  memcpy(g_last_record, message, n);
  g_last_record[n] = '\0';
}

static int scenario_exit_log_callback(const char* name) {
  CHECK_OK(kernel_init_logging_callback("trace", counting_callback, NULL));
  read_first_batch_and_close();
  CHECK(atomic_load(&g_exit_records) > 0);
  return leave(name, 0);
}

/* exit() called by the log callback on a library thread, while the main
 * thread reads the result (and then runs more statements). Once armed, the
 * main thread checks nothing: its calls may fail while the process exits. */
static atomic_int g_exit_armed = 0;
static atomic_int g_exit_taken = 0;
static atomic_int g_exit_status = 1;

static void exiting_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)level;
  (void)target;
  (void)message;
  (void)user_data;
  /* Loops are "kernel-c-abi", compute threads "kernel-c-ab-cpu". */
  if (!atomic_load(&g_exit_armed) || !thread_named("kernel-c-ab")) return;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&g_exit_taken, &expected, 1)) return; /* one exit() only */
  int status = atomic_load(&g_exit_status);
  printf("exit_in_callback: leaving with status %d by exit() on a library thread\n", status);
  fflush(stdout);
  exit(status);
}

static int scenario_exit_in_callback(const char* name) {
  const char* sql = env_or_die("QMK_SQL");
  CHECK_OK(kernel_init_logging_callback("debug", exiting_callback, NULL));
  KernelSession* session = open_session();
  struct Query q = start_query(session, sql);
  struct ArrowArray a;
  struct ArrowSchema t;
  read_and_release_batch(&q);
  atomic_store(&g_exit_status, g_failures == 0 ? kExitStatus : 1);
  atomic_store(&g_exit_armed, 1);
  while (kernel_result_stream_next_batch(q.stream, &a, &t) == KERNEL_OK && a.release != NULL) release_batch(&a, &t);
  kernel_result_stream_close(q.stream);
  kernel_executed_statement_close(q.exec);
  kernel_statement_close(q.stmt);
  /* Library threads log as statements run; one of them leaves. */
  const double deadline = now_s() + 60.0;
  while (now_s() < deadline) {
    KernelStatement* stmt = NULL;
    KernelExecutedStatement* exec = NULL;
    if (kernel_session_new_statement(session, &stmt) != KERNEL_OK) continue;
    kernel_statement_set_sql(stmt, "SELECT 1 AS x");
    if (kernel_statement_execute(stmt, &exec) == KERNEL_OK) kernel_executed_statement_close(exec);
    kernel_statement_close(stmt);
  }
  fprintf(stderr, "FAIL %s: no log record reached the callback on a library thread\n", name);
  return 1;
}

/* The log callback holds a library thread past the library's exit bound,
 * until an exit handler of the host's that runs after the library's lets it
 * go, at once or after QMK_LET_GO_MS (then it waits that long and counts the
 * records library threads passed it since). Two host threads read results
 * and close their handles meanwhile, and go on as their calls fail. A
 * library thread the exit gave up on goes no further: nothing reaches the
 * callback from it, and the process ends with the host's status. */
static pthread_mutex_t g_hold_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_hold_cv = PTHREAD_COND_INITIALIZER;
static atomic_int g_hold_armed = 0;
static atomic_int g_holding = 0;
static atomic_int g_let_go = 0;
static atomic_long g_records_after_let_go = 0;

static void holding_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)level;
  (void)target;
  (void)message;
  (void)user_data;
  if (!thread_named("kernel-c-ab")) return;
  if (atomic_load(&g_let_go)) atomic_fetch_add(&g_records_after_let_go, 1);
  if (!atomic_load(&g_hold_armed)) return;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&g_holding, &expected, 1)) return; /* one thread held */
  pthread_mutex_lock(&g_hold_mu);
  while (!atomic_load(&g_let_go)) pthread_cond_wait(&g_hold_cv, &g_hold_mu);
  pthread_mutex_unlock(&g_hold_mu);
}

static long g_let_go_ms = 0;

static void let_go_at_exit(void) {
  pthread_mutex_lock(&g_hold_mu);
  atomic_store(&g_let_go, 1);
  pthread_cond_broadcast(&g_hold_cv);
  pthread_mutex_unlock(&g_hold_mu);
  if (g_let_go_ms == 0) return;
  sleep_ms(g_let_go_ms);
  printf("exit_callback_held: %ld records from library threads after the callback was let go\n",
         atomic_load(&g_records_after_let_go));
  fflush(stdout);
}

static void* read_and_close_thread(void* arg) {
  KernelSession* session = arg;
  const char* sql = env_or_die("QMK_SQL");
  for (;;) {
    KernelStatement* stmt = NULL;
    KernelExecutedStatement* exec = NULL;
    KernelResultStream* stream = NULL;
    int ok = kernel_session_new_statement(session, &stmt) == KERNEL_OK &&
             kernel_statement_set_sql(stmt, sql) == KERNEL_OK && kernel_statement_execute(stmt, &exec) == KERNEL_OK &&
             kernel_executed_statement_get_result_stream(exec, &stream) == KERNEL_OK;
    struct ArrowArray a;
    struct ArrowSchema t;
    while (ok && kernel_result_stream_next_batch(stream, &a, &t) == KERNEL_OK && a.release != NULL) {
      release_batch(&a, &t);
    }
    if (stream != NULL) kernel_result_stream_close(stream);
    if (exec != NULL) kernel_executed_statement_close(exec);
    if (stmt != NULL) kernel_statement_close(stmt);
    if (!ok) return NULL; /* the exit stopped the runtime */
  }
}

static int scenario_exit_callback_held(const char* name) {
  const char* v = getenv("QMK_LET_GO_MS");
  g_let_go_ms = v != NULL ? strtol(v, NULL, 10) : 0;
  atexit(let_go_at_exit); /* before the first call: runs after the library's */
  CHECK_OK(kernel_init_logging_callback("debug", holding_callback, NULL));
  KernelSession* session = open_session();
  pthread_t readers[2];
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&readers[i], NULL, read_and_close_thread, session) == 0);
  atomic_store(&g_hold_armed, 1);
  const double deadline = now_s() + 60.0;
  while (!atomic_load(&g_holding) && now_s() < deadline) sleep_ms(5);
  CHECK(atomic_load(&g_holding));
  return leave(name, 1);
}

/* ---------------------------------------------------------------------- */
/* fork: a host with an open session that ran a query forks; the child runs */
/* a statement on the session it inherited (and leaves it to the parent)    */
/* and one on a session of its own, the parent goes on with its session.    */

/* Runs sql (one row, one BIGINT column) to its end: the value, or -1. */
static int64_t single_value(KernelSession* session, const char* sql) {
  KernelStatement* stmt = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));
  CHECK_OK(kernel_statement_set_sql(stmt, sql));
  KernelExecutedStatement* exec = NULL;
  int64_t value = -1;
  if (kernel_statement_execute(stmt, &exec) != KERNEL_OK) {
    fprintf(stderr, "FAIL: %s gave %d \"%s\"\n", sql, last_code(), last_message());
    ++g_failures;
  } else {
    KernelResultStream* stream = NULL;
    CHECK_OK(kernel_executed_statement_get_result_stream(exec, &stream));
    for (;;) {
      struct ArrowArray a;
      struct ArrowSchema t;
      if (kernel_result_stream_next_batch(stream, &a, &t) != KERNEL_OK || a.release == NULL) break;
      if (a.length == 1) value = column_int(t.children[0], a.children[0], 0);
      a.release(&a);
      t.release(&t);
    }
    CHECK_OK(kernel_result_stream_close(stream));
    CHECK_OK(kernel_executed_statement_close(exec));
  }
  CHECK_OK(kernel_statement_close(stmt));
  return value;
}

/* Waits for a forked child, which must end with status 0 within 60 s: a
 * child that never ends is ended here, and fails the scenario. */
static void await_child(pid_t child) {
  int status = 0;
  pid_t ended = 0;
  const double deadline = now_s() + 60.0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && now_s() < deadline) sleep_ms(10);
  if (ended == 0) {
    fprintf(stderr, "FAIL: the forked child did not end within 60 s\n");
    ++g_failures;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  } else {
    CHECK(ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

static int scenario_fork(void) {
  KernelSession* session = open_session();
  CHECK(single_value(session, "SELECT CAST(1 AS BIGINT) AS v -- fork parent") == 1);
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    CHECK(single_value(session, "SELECT CAST(42 AS BIGINT) AS v -- fork child") == 42);
    KernelSession* own = open_session();
    CHECK(single_value(own, "SELECT CAST(43 AS BIGINT) AS v -- fork child own") == 43);
    CHECK_OK(kernel_session_close(own));
    exit(g_failures == 0 ? 0 : 1);
  }
  await_child(child);
  CHECK(single_value(session, "SELECT CAST(2 AS BIGINT) AS v -- fork parent again") == 2);
  CHECK_OK(kernel_session_close(session));
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* fork_stress: the main thread forks QMK_FORKS times while host threads    */
/* call into the library in a loop from the process's very first call on:   */
/* handles made and released, sessions opened and closed, statements run,   */
/* the log set up again and again (every call logs, at trace level, to      */
/* QMK_LOG_FILE). Each child uses the library at once: a handle, the log    */
/* set-up, a statement on a session it inherited, a session of its own. A   */
/* lock or a static that a parent's thread held or was making at the fork  */
/* would hang the child's first call for ever: a child still running after */
/* QMK_CHILD_LIMIT_S is ended and counted as hung.                          */

static atomic_int g_stress_stop = 0;
static _Atomic(KernelSession*) g_stress_session = NULL;
static const char* g_stress_log = NULL;

/* A session, or NULL (the failure printed) where open_session() would end
 * the process: a child's failure is counted by its parent. */
static KernelSession* try_open_session(void) {
  KernelSessionConfig* config = NULL;
  if (kernel_session_config_new(&config) != KERNEL_OK) return NULL;
  kernel_session_config_set_http_path(config, host(), "/sql/1.0/warehouses/c-host");
  kernel_session_config_set_auth_pat(config, "c-host-token");
  kernel_session_config_set_retry_config(config, 10, 20, 2, 0);
  KernelSession* session = NULL;
  if (kernel_session_open(config, &session) != KERNEL_OK) {
    fprintf(stderr, "FAIL: kernel_session_open gave %d \"%s\"\n", last_code(), last_message());
    return NULL;
  }
  return session;
}

/* Runs "SELECT 1" on session; KERNEL_OK when it ran to its end. */
static int32_t run_select_one(KernelSession* session) {
  KernelStatement* stmt = NULL;
  int32_t rc = kernel_session_new_statement(session, &stmt);
  if (rc != KERNEL_OK) return rc;
  KernelExecutedStatement* exec = NULL;
  KernelResultStream* stream = NULL;
  rc = kernel_statement_set_sql(stmt, "SELECT 1 AS x -- fork-stress");
  if (rc == KERNEL_OK) rc = kernel_statement_execute(stmt, &exec);
  if (rc == KERNEL_OK) rc = kernel_executed_statement_get_result_stream(exec, &stream);
  while (rc == KERNEL_OK) {
    struct ArrowArray a;
    struct ArrowSchema t;
    rc = kernel_result_stream_next_batch(stream, &a, &t);
    if (rc != KERNEL_OK || a.release == NULL) break;
    release_batch(&a, &t);
  }
  if (rc != KERNEL_OK) fprintf(stderr, "FAIL: SELECT 1 gave %d \"%s\"\n", rc, last_message());
  if (stream != NULL) kernel_result_stream_close(stream);
  if (exec != NULL) kernel_executed_statement_close(exec);
  kernel_statement_close(stmt);
  return rc;
}

static void* stress_handles(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stress_stop)) {
    KernelSessionConfig* config = NULL;
    if (kernel_session_config_new(&config) == KERNEL_OK) {
      kernel_session_config_set_http_path(config, host(), "/sql/1.0/warehouses/c-host");
      kernel_session_config_free(config);
    }
    KernelSession* session = atomic_load(&g_stress_session);
    KernelStatement* stmt = NULL;
    if (session != NULL && kernel_session_new_statement(session, &stmt) == KERNEL_OK) kernel_statement_close(stmt);
  }
  return NULL;
}

static void* stress_sessions(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stress_stop)) {
    KernelSession* session = try_open_session();
    if (session == NULL) {
      ++g_failures;
      return NULL;
    }
    if (run_select_one(session) != KERNEL_OK) ++g_failures;
    /* The first one stays, for the children to inherit. */
    KernelSession* none = NULL;
    if (!atomic_compare_exchange_strong(&g_stress_session, &none, session)) kernel_session_close(session);
  }
  return NULL;
}

static void* stress_logging(void* arg) {
  (void)arg;
  while (!atomic_load(&g_stress_stop)) {
    kernel_init_logging("trace", g_stress_log);
    /* Refused (a file sink is there, or comes): the refusal is logged too. */
    kernel_init_logging_callback("trace", counting_callback, NULL);
  }
  return NULL;
}

/* The child's part; its exit status. */
static int stress_child(void) {
  int failed = 0;
  KernelSessionConfig* config = NULL;
  if (kernel_session_config_new(&config) != KERNEL_OK) ++failed;
  kernel_session_config_free(config);
  if (kernel_init_logging("trace", g_stress_log) != KERNEL_OK) ++failed;
  KernelSession* inherited = atomic_load(&g_stress_session);
  if (inherited != NULL && run_select_one(inherited) != KERNEL_OK) ++failed;
  KernelSession* own = try_open_session();
  if (own == NULL || run_select_one(own) != KERNEL_OK) ++failed;
  if (own != NULL && kernel_session_close(own) != KERNEL_OK) ++failed;
  return failed == 0 ? 0 : 1;
}

static int scenario_fork_stress(void) {
  g_stress_log = env_or_die("QMK_LOG_FILE");
  const char* forks_text = getenv("QMK_FORKS");
  const int forks = forks_text != NULL ? atoi(forks_text) : 100;
  const char* limit_text = getenv("QMK_CHILD_LIMIT_S");
  const unsigned limit = limit_text != NULL ? (unsigned)atoi(limit_text) : 30;
  void* (*bodies[])(void*) = {stress_handles, stress_sessions, stress_logging};
  enum { kStressThreads = sizeof bodies / sizeof bodies[0] };
  pthread_t threads[kStressThreads];
  for (int i = 0; i < kStressThreads; ++i) CHECK(pthread_create(&threads[i], NULL, bodies[i], NULL) == 0);
  int hung = 0, failed = 0;
  for (int i = 0; i < forks; ++i) {
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
      perror("fork");
      ++failed;
      break;
    }
    if (child == 0) {
      alarm(limit); /* a hung child ends here, by SIGALRM */
      _exit(stress_child());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "FAIL: fork %d: the child ended with wait status %d\n", i, status);
      ++failed;
    }
  }
  atomic_store(&g_stress_stop, 1);
  for (int i = 0; i < kStressThreads; ++i) pthread_join(threads[i], NULL);
  KernelSession* session = atomic_load(&g_stress_session);
  if (session != NULL) CHECK_OK(kernel_session_close(session));
  printf("fork_stress: %d forks, %d children hung, %d failed\n", forks, hung, failed);
  if (hung != 0) fprintf(stderr, "FAIL: %d of %d forked children hung in their first calls\n", hung, forks);
  CHECK(hung == 0 && failed == 0);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* fork_threads [reading]: once a session has read results, two host       */
/* threads fork QMK_FORKS times each at the same time (each child _exits at */
/* once), with "reading" a third thread running statements all along.      */
/* Every fork must return and every child end with status 0; the session    */
/* still works afterwards. A fork waiting for ever ends the process by      */
/* SIGALRM.                                                                 */

static atomic_int g_forks_stop = 0;
static atomic_int g_forks_failed = 0;
static atomic_int g_forks_reads = 0;
static int g_forks_each = 300;

static void* forking_thread(void* arg) {
  (void)arg;
  for (int i = 0; i < g_forks_each; ++i) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0) {
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) atomic_fetch_add(&g_forks_failed, 1);
  }
  return NULL;
}

static void* reading_thread(void* arg) {
  KernelSession* session = arg;
  while (!atomic_load(&g_forks_stop)) {
    if (run_select_one(session) != KERNEL_OK) ++g_failures;
    atomic_fetch_add(&g_forks_reads, 1);
  }
  return NULL;
}

static int scenario_fork_threads(int reading) {
  const char* forks_text = getenv("QMK_FORKS");
  if (forks_text != NULL) g_forks_each = atoi(forks_text);
  KernelSession* session = open_session();
  CHECK(single_value(session, "SELECT CAST(1 AS BIGINT) AS v -- fork threads") == 1);
  fflush(stdout);
  fflush(stderr);
  alarm(60);
  pthread_t reader;
  if (reading) CHECK(pthread_create(&reader, NULL, reading_thread, session) == 0);
  pthread_t forkers[2];
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&forkers[i], NULL, forking_thread, NULL) == 0);
  for (int i = 0; i < 2; ++i) pthread_join(forkers[i], NULL);
  atomic_store(&g_forks_stop, 1);
  if (reading) pthread_join(reader, NULL);
  alarm(0);
  CHECK(atomic_load(&g_forks_failed) == 0);
  CHECK(single_value(session, "SELECT CAST(2 AS BIGINT) AS v -- fork threads after") == 2);
  CHECK_OK(kernel_session_close(session));
  printf("fork_threads: %d forks, %d failed, %d reads\n", 2 * g_forks_each, atomic_load(&g_forks_failed),
         atomic_load(&g_forks_reads));
  return g_failures == 0 ? 0 : 1;
}

/* fork_token_wait, fork_telemetry_upload: the parent has work in flight    */
/* that callers join (a token request, a telemetry upload) when it forks;    */
/* the service holds that work back, and the harness writes a line to stdin */
/* once the service has it. The child must not wait for it: only the        */
/* parent's threads can end it. What the child does must end within         */
/* QMK_CHILD_BOUND_S, well below the time the service holds the parent's    */
/* work.                                                                    */

/* Waits for the harness's line. */
static void await_harness(void) {
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) {
    fprintf(stderr, "FAIL: no line from the harness\n");
    ++g_failures;
  }
}

/* Where forked children and timed forks report: stderr may be a pipe
 * nobody reads, or /dev/null in the child. */
static int g_report_fd = STDERR_FILENO;

/* Forks; the child runs child_part and leaves with 0 when every check held
 * and it took less than QMK_CHILD_BOUND_S, the parent calls
 * in_parent(the seconds fork() took, ctx) when given and waits for the
 * child (a child still running after 60 s is ended and fails). */
static void fork_and_check(void (*child_part)(void* arg), void* arg, void (*in_parent)(double took, void* ctx),
                           void* ctx) {
  const double bound = strtod(env_or_die("QMK_CHILD_BOUND_S"), NULL);
  fflush(stdout);
  fflush(stderr);
  const double forking = now_s();
  pid_t child = fork();
  if (child == 0) {
    const double start = now_s();
    child_part(arg);
    const double took = now_s() - start;
    if (took >= bound) {
      dprintf(g_report_fd, "FAIL: the child took %.1f s, bound %.1f s\n", took, bound);
      ++g_failures;
    }
    exit(g_failures == 0 ? 0 : 1);
  }
  if (in_parent != NULL) in_parent(now_s() - forking, ctx);
  if (child < 0) {
    perror("fork");
    ++g_failures;
    return;
  }
  await_child(child);
}

/* ---------------------------------------------------------------------- */
/* fork_inherited: children that run statements on the session their       */
/* parent opened and used. The parent reads a presigned-link result and a  */
/* streamed inline one (QMK_LINKS_SQL, QMK_INLINE_SQL: QMK_ROWS rows each,  */
/* "id = k, name = 'row ' || k" from 0), then one thread runs them on the  */
/* session all along while two host threads fork QMK_FORKS times each.      */
/* Each child runs both on the inherited session, checks every row and      */
/* ends with 0; one still running after QMK_CHILD_LIMIT_S ends by SIGALRM    */
/* and counts as hung. The work of an inherited session's reader must go    */
/* to the child's own loops: the parent's are run by threads the child does */
/* not have, and their locks may be held for ever there.                    */
/*                                                                          */
/* fork_inherited_growth: one child runs QMK_STATEMENTS statements (the two */
/* kinds in turn) on the inherited session, then as many on a session of    */
/* its own, and compares what each left allocated: a reader's task queued   */
/* where nothing runs it keeps what it holds for ever.                      */

/* Runs sql on session and checks its rows; 0 when it ran to its end with
 * exactly the rows expected. Quiet about the rows, loud about a failure. */
static int run_and_check_rows(KernelSession* session, const char* sql, int64_t rows) {
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* exec = NULL;
  KernelResultStream* stream = NULL;
  int32_t rc = kernel_session_new_statement(session, &stmt);
  if (rc == KERNEL_OK) rc = kernel_statement_set_sql(stmt, sql);
  if (rc == KERNEL_OK) rc = kernel_statement_execute(stmt, &exec);
  if (rc == KERNEL_OK) rc = kernel_executed_statement_get_result_stream(exec, &stream);
  int64_t next = 0;
  int bad_row = 0;
  char name[64];
  while (rc == KERNEL_OK) {
    struct ArrowArray a;
    struct ArrowSchema t;
    rc = kernel_result_stream_next_batch(stream, &a, &t);
    if (rc != KERNEL_OK || a.release == NULL) break;
    for (int64_t r = 0; r < a.length && !bad_row; ++r, ++next) {
      snprintf(name, sizeof name, "row %" PRId64, next);
      if (column_int(t.children[0], a.children[0], r) != next || !column_text_equals(a.children[1], r, name)) {
        bad_row = 1;
      }
    }
    release_batch(&a, &t);
  }
  if (rc != KERNEL_OK) fprintf(stderr, "FAIL: %s gave %d \"%s\"\n", sql, rc, last_message());
  if (rc == KERNEL_OK && (bad_row || next != rows)) {
    fprintf(stderr, "FAIL: %s: %s after %" PRId64 " of %" PRId64 " rows\n", sql, bad_row ? "a wrong row" : "the end",
            next, rows);
  }
  if (stream != NULL) kernel_result_stream_close(stream);
  if (exec != NULL) kernel_executed_statement_close(exec);
  if (stmt != NULL) kernel_statement_close(stmt);
  return rc == KERNEL_OK && !bad_row && next == rows ? 0 : 1;
}

struct InheritedQueries {
  const char* links_sql;
  const char* inline_sql;
  int64_t rows;
};

static struct InheritedQueries inherited_queries(void) {
  struct InheritedQueries q = {env_or_die("QMK_LINKS_SQL"), env_or_die("QMK_INLINE_SQL"),
                               strtoll(env_or_die("QMK_ROWS"), NULL, 10)};
  return q;
}

/* Both statements, one after the other; the failures. */
static int run_both(KernelSession* session, const struct InheritedQueries* q) {
  return run_and_check_rows(session, q->links_sql, q->rows) + run_and_check_rows(session, q->inline_sql, q->rows);
}

static KernelSession* g_inherited_session = NULL;
static struct InheritedQueries g_inherited_queries;
static int g_inherited_forks = 100;
static unsigned g_inherited_limit_s = 30;
static atomic_int g_inherited_stop = 0;
static atomic_int g_inherited_hung = 0;
static atomic_int g_inherited_failed = 0;
static atomic_int g_inherited_parent_failed = 0;
static atomic_int g_inherited_parent_runs = 0;

#if defined(__SANITIZE_ADDRESS__)
/* GCC 12's AddressSanitizer takes none of its allocator's locks around
 * fork(): a child forked while another thread was inside the allocator
 * waits for that lock for ever, whatever the library does. There the
 * parent's threads take turns: a fork comes between two of the reader's
 * statements, once the library's threads sleep (2 s at most). The loop
 * checks of that build still catch any work a child places on a loop of
 * the parent's, wherever its threads were. */
static int other_threads_sleep(void);
static pthread_mutex_t g_inherited_turn = PTHREAD_MUTEX_INITIALIZER;
static void inherited_turn_begin(int forking) {
  pthread_mutex_lock(&g_inherited_turn);
  const double until = now_s() + 2.0;
  while (forking && !other_threads_sleep() && now_s() < until) sleep_ms(1);
}
static void inherited_turn_end(void) { pthread_mutex_unlock(&g_inherited_turn); }
#else
static void inherited_turn_begin(int forking) { (void)forking; }
static void inherited_turn_end(void) {}
#endif

static void* inherited_parent_reader(void* arg) {
  (void)arg;
  while (!atomic_load(&g_inherited_stop)) {
    inherited_turn_begin(0);
    atomic_fetch_add(&g_inherited_parent_failed, run_both(g_inherited_session, &g_inherited_queries));
    inherited_turn_end();
    atomic_fetch_add(&g_inherited_parent_runs, 1);
  }
  return NULL;
}

static void* inherited_forker(void* arg) {
  (void)arg;
  for (int i = 0; i < g_inherited_forks; ++i) {
    inherited_turn_begin(1);
    pid_t child = fork();
    if (child == 0) {
      alarm(g_inherited_limit_s); /* a hung child ends here, by SIGALRM */
      _exit(run_both(g_inherited_session, &g_inherited_queries) == 0 ? 0 : 1);
    }
    inherited_turn_end();
    if (child < 0) {
      atomic_fetch_add(&g_inherited_failed, 1);
      continue;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      atomic_fetch_add(&g_inherited_hung, 1);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      dprintf(STDERR_FILENO, "FAIL: a child ended with wait status %d\n", status);
      atomic_fetch_add(&g_inherited_failed, 1);
    }
  }
  return NULL;
}

static int scenario_fork_inherited(void) {
  g_inherited_queries = inherited_queries();
  const char* forks_text = getenv("QMK_FORKS");
  if (forks_text != NULL) g_inherited_forks = atoi(forks_text);
  const char* limit_text = getenv("QMK_CHILD_LIMIT_S");
  if (limit_text != NULL) g_inherited_limit_s = (unsigned)atoi(limit_text);
  g_inherited_session = open_session();
  CHECK(run_both(g_inherited_session, &g_inherited_queries) == 0);
  fflush(stdout);
  fflush(stderr);
  pthread_t reader;
  pthread_t forkers[2];
  CHECK(pthread_create(&reader, NULL, inherited_parent_reader, NULL) == 0);
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&forkers[i], NULL, inherited_forker, NULL) == 0);
  for (int i = 0; i < 2; ++i) pthread_join(forkers[i], NULL);
  atomic_store(&g_inherited_stop, 1);
  pthread_join(reader, NULL);
  const int hung = atomic_load(&g_inherited_hung);
  const int failed = atomic_load(&g_inherited_failed);
  printf("fork_inherited: %d children, %d hung, %d failed; the parent ran the statements %d times, %d failed\n",
         2 * g_inherited_forks, hung, failed, atomic_load(&g_inherited_parent_runs),
         atomic_load(&g_inherited_parent_failed));
  if (hung != 0) fprintf(stderr, "FAIL: %d children hung on the session they inherited\n", hung);
  CHECK(hung == 0 && failed == 0);
  CHECK(atomic_load(&g_inherited_parent_failed) == 0);
  CHECK(run_both(g_inherited_session, &g_inherited_queries) == 0);
  CHECK_OK(kernel_session_close(g_inherited_session));
  return g_failures == 0 ? 0 : 1;
}

/* The bytes the process's allocator has handed out and not taken back. */
static long long heap_in_use(void) {
#if defined(__SANITIZE_ADDRESS__)
  return (long long)__sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return (long long)(m.uordblks + m.hblkhd);
#endif
}

/* Runs count statements on session, the two kinds in turn, from the count
 * of statements run before (whose kind alternates too); what they left
 * allocated. */
static long long run_counted(KernelSession* session, const struct InheritedQueries* q, int from, int count,
                             int* failed) {
  const long long before = heap_in_use();
  for (int i = from; i < from + count; ++i) {
    *failed += run_and_check_rows(session, i % 2 == 0 ? q->links_sql : q->inline_sql, q->rows);
  }
  return heap_in_use() - before;
}

static int compare_long_long(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

enum { kGrowthBlock = 10, kMaxGrowthBlocks = 1000 };

/* The median of n block figures (sorted in place). */
static long long median_of(long long* blocks, int n) {
  qsort(blocks, (size_t)n, sizeof blocks[0], compare_long_long);
  return n % 2 == 1 ? blocks[n / 2] : (blocks[n / 2 - 1] + blocks[n / 2]) / 2;
}

static void growth_child(void* arg) {
  const struct InheritedQueries* q = arg;
  const char* count_text = getenv("QMK_STATEMENTS");
  const int count = count_text != NULL ? atoi(count_text) : 300;
  int blocks = (count + kGrowthBlock - 1) / kGrowthBlock;
  if (blocks > kMaxGrowthBlocks) blocks = kMaxGrowthBlocks;
  KernelSession* own = open_session();
  int failed = 0;
  /* First runs of each, so that most of what stays for good (connections,
   * pooled handles, the loops' own books) is made before the counts. */
  (void)run_counted(g_inherited_session, q, 0, 20, &failed);
  (void)run_counted(own, q, 0, 20, &failed);
  /* Then the two in turn, a block of statements at a time. What a block
   * leaves varies with what is still on its way when it ends (a background
   * close, a pooled handle): the median block is compared. A task kept per
   * statement shows in every block, as kilobytes a statement. */
  static long long inherited[kMaxGrowthBlocks], own_blocks[kMaxGrowthBlocks];
  long long inherited_total = 0, own_total = 0;
  for (int b = 0; b < blocks; ++b) {
    inherited[b] = run_counted(g_inherited_session, q, b * kGrowthBlock, kGrowthBlock, &failed);
    own_blocks[b] = run_counted(own, q, b * kGrowthBlock, kGrowthBlock, &failed);
    inherited_total += inherited[b];
    own_total += own_blocks[b];
  }
  const long long inherited_median = median_of(inherited, blocks);
  const long long own_median = median_of(own_blocks, blocks);
  dprintf(g_report_fd,
          "fork_inherited_growth: %d blocks of %d statements on each session: left allocated %lld bytes in all "
          "(median block %lld) on the inherited session, %lld (median block %lld) on the child's own\n",
          blocks, kGrowthBlock, inherited_total, inherited_median, own_total, own_median);
  /* 16 KiB a block: a few pieces of the allocator's books either way. */
  if (inherited_median > own_median + 16 * 1024) {
    dprintf(g_report_fd, "FAIL: the inherited session's median block left %lld bytes more than the child's own\n",
            inherited_median - own_median);
    ++g_failures;
  }
  CHECK(failed == 0);
  CHECK_OK(kernel_session_close(own));
}

static int scenario_fork_inherited_growth(void) {
  static struct InheritedQueries q;
  q = inherited_queries();
  g_inherited_session = open_session();
  CHECK(run_both(g_inherited_session, &q) == 0);
  fork_and_check(growth_child, &q, NULL, NULL);
  CHECK(run_both(g_inherited_session, &q) == 0);
  CHECK_OK(kernel_session_close(g_inherited_session));
  return g_failures == 0 ? 0 : 1;
}

/* OAuth client credentials; the service makes every token expire at once,
 * so each request asks for a new one. */
static void use_m2m(KernelSessionConfig* config) {
  CHECK_OK(kernel_session_config_set_auth_m2m(config, "c-host-m2m", "c-host-secret"));
}

struct TokenWait {
  KernelSession* session;
  int64_t value;
};

static void* token_wait_thread(void* arg) {
  struct TokenWait* w = (struct TokenWait*)arg;
  w->value = single_value(w->session, "SELECT CAST(7 AS BIGINT) AS v -- token parent");
  return NULL;
}

static void token_wait_child(void* arg) {
  KernelSession* inherited = (KernelSession*)arg;
  CHECK(single_value(inherited, "SELECT CAST(42 AS BIGINT) AS v -- token child") == 42);
}

/* A host thread's statement waits for the token the service holds back. */
static int scenario_fork_token_wait(void) {
  struct TokenWait w = {open_session_with(use_m2m), -1};
  pthread_t thread;
  if (pthread_create(&thread, NULL, token_wait_thread, &w) != 0) {
    fprintf(stderr, "FAIL: pthread_create\n");
    return 1;
  }
  await_harness();
  fork_and_check(token_wait_child, w.session, NULL, NULL);
  pthread_join(thread, NULL);
  CHECK(w.value == 7);
  CHECK_OK(kernel_session_close(w.session));
  return g_failures == 0 ? 0 : 1;
}

/* Telemetry with one record a batch, so that every record starts an upload
 * (one at a time; the others wait in the queue), and a close-flush bound of
 * 20 s. */
static void use_pat_and_telemetry(KernelSessionConfig* config) {
  use_pat(config);
  CHECK_OK(kernel_session_config_set_telemetry_config(config, true, 1, 60000, 0, 100, 20000));
}

static void telemetry_child(void* arg) {
  (void)arg;
  KernelSession* own = open_session_with(use_pat_and_telemetry);
  CHECK(single_value(own, "SELECT CAST(43 AS BIGINT) AS v -- telemetry child") == 43);
  CHECK_OK(kernel_session_close(own));
}

/* The session's first record is being uploaded (the service holds it) and
 * the statement's records wait behind it. The parent leaves with them: its
 * close would wait for the upload, up to the bound. */
static int scenario_fork_telemetry_upload(void) {
  KernelSession* session = open_session_with(use_pat_and_telemetry);
  CHECK(single_value(session, "SELECT CAST(1 AS BIGINT) AS v -- telemetry parent") == 1);
  await_harness();
  fork_and_check(telemetry_child, NULL, NULL, NULL);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* fork_log_pipe, fork_log_open: a thread inside the library is blocked on   */
/* the outside world when the main thread forks: a log line written to a     */
/* stderr pipe nobody reads (every thread logs at trace level), or the open  */
/* of a log path that is a named pipe with no reader yet. fork() must return */
/* within QMK_FORK_BOUND_S: the library's fork handler may not wait for that */
/* I/O. A watchdog ends the I/O once three bounds passed, so that a failing  */
/* run ends too. The child uses the library (its own log lines go to          */
/* /dev/null) and must be done within QMK_CHILD_BOUND_S.                     */

/* Whether a thread of this process is inside system call nr with first
 * argument arg0 (any when arg0 < 0), as /proc/self/task/N/syscall says. */
static int thread_in_syscall(long nr, long arg0) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  int found = 0;
  struct dirent* e;
  while (!found && (e = readdir(tasks)) != NULL) {
    if (e->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/syscall", e->d_name);
    FILE* f = fopen(path, "r");
    if (f == NULL) continue;
    long n = -1;
    unsigned long a0 = 0;
    if (fscanf(f, "%ld 0x%lx", &n, &a0) == 2 && n == nr && (arg0 < 0 || (long)a0 == arg0)) found = 1;
    fclose(f);
  }
  closedir(tasks);
  return found;
}

/* Waits (at most 60 s) until a thread is inside that system call. */
static int await_syscall(long nr, long arg0, const char* what) {
  const double deadline = now_s() + 60.0;
  while (!thread_in_syscall(nr, arg0)) {
    if (now_s() > deadline) {
      fprintf(stderr, "FAIL: no thread was seen blocked in %s\n", what);
      ++g_failures;
      return 0;
    }
    sleep_ms(2);
  }
  return 1;
}

/* The watchdog: waits until the main thread's fork() returned, or three
 * bounds passed, then ends the blocking I/O with unblock(arg). */
struct Watchdog {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int waiting;
  int forked;
  double bound_s;
  void (*unblock)(void* arg);
  void* arg;
  pthread_t thread;
};

static void* watchdog_thread(void* p) {
  struct Watchdog* w = (struct Watchdog*)p;
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)(3 * w->bound_s) + 1;
  pthread_mutex_lock(&w->mu);
  w->waiting = 1;
  pthread_cond_broadcast(&w->cv);
  while (!w->forked && pthread_cond_timedwait(&w->cv, &w->mu, &until) == 0) {
  }
  pthread_mutex_unlock(&w->mu);
  w->unblock(w->arg);
  return NULL;
}

static void start_watchdog(struct Watchdog* w, void (*unblock)(void*), void* arg) {
  pthread_mutex_init(&w->mu, NULL);
  pthread_cond_init(&w->cv, NULL);
  w->waiting = 0;
  w->forked = 0;
  w->bound_s = strtod(env_or_die("QMK_FORK_BOUND_S"), NULL);
  w->unblock = unblock;
  w->arg = arg;
  if (pthread_create(&w->thread, NULL, watchdog_thread, w) != 0) {
    fprintf(stderr, "FAIL: pthread_create\n");
    exit(1);
  }
  /* Running before anything forks: a thread still being set up may hold
   * the allocator's locks (AddressSanitizer's keep them across fork). */
  pthread_mutex_lock(&w->mu);
  while (!w->waiting) pthread_cond_wait(&w->cv, &w->mu);
  pthread_mutex_unlock(&w->mu);
}

static void forked(struct Watchdog* w) {
  pthread_mutex_lock(&w->mu);
  w->forked = 1;
  pthread_cond_signal(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

/* In the child: its own log lines go nowhere, a statement on a session of
 * its own runs, and the log set-up answers. */
static void blocked_io_child(void* arg) {
  (void)arg;
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  CHECK_OK(kernel_init_logging("error", NULL));
  KernelSession* own = open_session();
  CHECK(single_value(own, "SELECT CAST(44 AS BIGINT) AS v -- blocked io child") == 44);
  CHECK_OK(kernel_session_close(own));
}

/* In the parent of a timed fork: the watchdog may stand down, and fork()
 * must have returned within the bound. */
static void fork_returned(double took, void* ctx) {
  struct Watchdog* w = (struct Watchdog*)ctx;
  forked(w);
  if (took >= w->bound_s) {
    dprintf(g_report_fd, "FAIL: fork() took %.3f s, bound %.1f s\n", took, w->bound_s);
    ++g_failures;
  }
}

static void timed_fork(struct Watchdog* w) { fork_and_check(blocked_io_child, NULL, fork_returned, w); }

struct PipeDrain {
  int read_fd;
};

/* Reads the pipe until every write end is closed. */
static void drain_pipe(void* arg) {
  struct PipeDrain* d = (struct PipeDrain*)arg;
  char buf[4096];
  while (read(d->read_fd, buf, sizeof buf) > 0) {
  }
}

static void* pipe_statement_thread(void* arg) {
  KernelSession* session = (KernelSession*)arg;
  CHECK(single_value(session, "SELECT CAST(8 AS BIGINT) AS v -- blocked pipe parent") == 8);
  return NULL;
}

static int scenario_fork_log_pipe(void) {
  int fds[2];
  const int saved_stderr = dup(STDERR_FILENO);
  if (saved_stderr < 0 || pipe(fds) != 0) {
    perror("pipe");
    return 1;
  }
  CHECK_OK(kernel_init_logging("trace", NULL));
  KernelSession* session = open_session();
  g_report_fd = saved_stderr;
  dup2(fds[1], STDERR_FILENO);
  /* Full: the next line written blocks until somebody reads. */
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  char block[4096];
  memset(block, 'x', sizeof block);
  while (write(fds[1], block, sizeof block) > 0) {
  }
  while (write(fds[1], block, 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);

  pthread_t statement;
  if (pthread_create(&statement, NULL, pipe_statement_thread, session) != 0) return 1;
  struct PipeDrain drain = {fds[0]};
  struct Watchdog w;
  if (await_syscall(1 /* write */, STDERR_FILENO, "a write to stderr")) {
    start_watchdog(&w, drain_pipe, &drain);
    timed_fork(&w);
  } else {
    start_watchdog(&w, drain_pipe, &drain);
    forked(&w);
  }
  pthread_join(statement, NULL);
  /* The library writes to the harness's stderr again; the drain ends. */
  dup2(saved_stderr, STDERR_FILENO);
  g_report_fd = STDERR_FILENO;
  close(fds[1]);
  pthread_join(w.thread, NULL);
  close(fds[0]);
  CHECK_OK(kernel_session_close(session));
  return g_failures == 0 ? 0 : 1;
}

struct FifoOpen {
  const char* path;
  int read_fd;
  int32_t rc;
};

static void* fifo_init_thread(void* arg) {
  struct FifoOpen* f = (struct FifoOpen*)arg;
  f->rc = kernel_init_logging("error", f->path);
  return NULL;
}

/* A reader for the named pipe: the writer's open returns. */
static void open_fifo_reader(void* arg) {
  struct FifoOpen* f = (struct FifoOpen*)arg;
  f->read_fd = open(f->path, O_RDONLY | O_NONBLOCK);
}

static int scenario_fork_log_open(void) {
  struct FifoOpen f = {env_or_die("QMK_LOG_FILE"), -1, -1};
  if (mkfifo(f.path, 0600) != 0) {
    perror("mkfifo");
    return 1;
  }
  pthread_t init;
  if (pthread_create(&init, NULL, fifo_init_thread, &f) != 0) return 1;
  struct Watchdog w;
  start_watchdog(&w, open_fifo_reader, &f);
  if (await_syscall(257 /* openat */, -1, "the open of the log path")) {
    timed_fork(&w);
  } else {
    forked(&w);
  }
  pthread_join(init, NULL);
  pthread_join(w.thread, NULL);
  CHECK(f.rc == KERNEL_OK);
  CHECK(f.read_fd >= 0);
  if (f.read_fd >= 0) close(f.read_fd);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* cancel_logging SINK: logging at trace level to SINK (stderr, file or     */
/* callback; the last two write to QMK_LOG_FILE), the host cancels threads  */
/* of its own inside calls: one making the process's first calls, then one  */
/* making calls that log, three times. It joins each and goes on with the   */
/* library. A cancellation must never act inside the library's log          */
/* delivery or set-up, where no unwind can pass: it waits for the thread's  */
/* next cancellation point.                                                 */

enum { kCancelRounds = 3 };

/* The frames of a cancelled thread end without returning, and
 * AddressSanitizer keeps their redzones poisoned: its own clean-up when the
 * thread ends writes there and reports it. The cleanup handler runs once
 * the thread has unwound to the frame that pushed it, and unpoisons the
 * thread's stack below itself, where only ended frames lie. */
static void unpoison_unwound_stack(void* arg) {
  (void)arg;
#if defined(__SANITIZE_ADDRESS__)
  char* here = (char*)__builtin_frame_address(0);
  pthread_attr_t attr;
  void* low = NULL;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && (char*)low < here) {
    __asan_unpoison_memory_region(low, (size_t)(here - (char*)low));
  }
  pthread_attr_destroy(&attr);
#endif
}

/* A thread the host may cancel: body(arg) under that cleanup handler. */
struct Cancellable {
  void* (*body)(void*);
  void* arg;
  void* result;
};

static void* run_cancellable(void* p) {
  struct Cancellable* c = (struct Cancellable*)p;
  pthread_cleanup_push(unpoison_unwound_stack, NULL);
  c->result = c->body(c->arg);
  pthread_cleanup_pop(0);
  return c->result;
}

/* What the worker holds at a time, for the main thread to release after
 * the join: a cancelled thread leaves its handles behind. */
struct LoggingWorker {
  KernelSession* session;
  KernelStatement* stmt;
  KernelExecutedStatement* exec;
  KernelResultStream* stream;
  KernelSessionConfig* config;
  atomic_int rounds;
  atomic_int failed;
};

/* Ends the worker after a failed call; the main thread sees `failed`. */
static void* worker_failed(struct LoggingWorker* w, const char* call) {
  fprintf(stderr, "FAIL: the worker's %s gave %d \"%s\"\n", call, last_code(), last_message());
  atomic_store(&w->failed, 1);
  return NULL;
}

/* Rounds of a query, then of calls that log on this very thread (a
 * configuration whose retry bounds the library corrects, with a warning
 * each), then the host's own cancellation point. Most of a round is the
 * query's wait, so the cancellation mostly comes while the query runs,
 * before those records are written. */
static void* logging_worker(void* arg) {
  struct LoggingWorker* w = (struct LoggingWorker*)arg;
  for (;;) {
    /* Out-parameters are the worker's fields: a call the cancellation cut
     * short writes none. */
    if (kernel_session_new_statement(w->session, &w->stmt) != KERNEL_OK) return worker_failed(w, "new_statement");
    if (kernel_statement_set_sql(w->stmt, "SELECT CAST(i AS BIGINT) AS v FROM range(0, 3) t(i) -- cancel-logging") !=
            KERNEL_OK ||
        kernel_statement_execute(w->stmt, &w->exec) != KERNEL_OK ||
        kernel_executed_statement_get_result_stream(w->exec, &w->stream) != KERNEL_OK) {
      return worker_failed(w, "query");
    }
    struct ArrowArray a;
    struct ArrowSchema t;
    while (kernel_result_stream_next_batch(w->stream, &a, &t) == KERNEL_OK && a.release != NULL) release_batch(&a, &t);
    KernelResultStream* stream = w->stream;
    KernelExecutedStatement* exec = w->exec;
    KernelStatement* stmt = w->stmt;
    w->stream = NULL;
    w->exec = NULL;
    w->stmt = NULL;
    kernel_result_stream_close(stream);
    kernel_executed_statement_close(exec);
    kernel_statement_close(stmt);

    if (kernel_session_config_new(&w->config) != KERNEL_OK ||
        kernel_session_config_set_retry_config(w->config, 20, 10, 2, 5) != KERNEL_OK) {
      return worker_failed(w, "configuration");
    }
    KernelSessionConfig* config = w->config;
    w->config = NULL;
    kernel_session_config_free(config);
    atomic_fetch_add(&w->rounds, 1);
    pthread_testcancel(); /* the host's own cancellation point */
  }
}

/* The host callback writes each record to a file, one write(2) a record:
 * its I/O is a cancellation point inside the library's log delivery. */
static int g_log_fd = -1;

static void writing_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)user_data;
  char line[1024];
  int n = snprintf(line, sizeof line, "%s %s %s\n", level, target, message);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) {
    n = (int)sizeof line - 1;
    line[n - 1] = '\n';
  }
  if (write(g_log_fd, line, (size_t)n) < 0) return; /* nothing to do about it */
}

static long file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* The process's first calls, made by a thread whose cancellation was
 * requested before it began them: the logging set-up (which opens the log
 * file) and the first session (which prepares the process and makes its
 * runtime) must leave the cancellation to the thread's own cancellation
 * point. */
struct FirstCallsCancelled {
  const char* sink;
  const char* log_file;
  KernelSession* session;
  atomic_int ready;
  atomic_int go;
};

static void* first_calls_cancelled(void* arg) {
  struct FirstCallsCancelled* f = (struct FirstCallsCancelled*)arg;
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  atomic_store(&f->ready, 1);
  while (!atomic_load(&f->go)) sched_yield();
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  /* The cancellation is pending from here on. */
  if (strcmp(f->sink, "callback") == 0) {
    CHECK_OK(kernel_init_logging_callback("trace", writing_callback, NULL));
  } else {
    CHECK_OK(kernel_init_logging("trace", f->log_file));
  }
  f->session = open_session();
  pthread_testcancel();
  return NULL;
}

static int scenario_cancel_logging(const char* sink) {
  if (sink == NULL || (strcmp(sink, "stderr") != 0 && strcmp(sink, "file") != 0 && strcmp(sink, "callback") != 0)) {
    fprintf(stderr, "cancel_logging needs a sink: stderr, file or callback\n");
    return 2;
  }
  const char* log_file = strcmp(sink, "stderr") == 0 ? NULL : env_or_die("QMK_LOG_FILE");
  if (strcmp(sink, "callback") == 0) {
    g_log_fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    CHECK(g_log_fd >= 0);
  }
  struct FirstCallsCancelled first = {sink, log_file, NULL, 0, 0};
  struct Cancellable first_calls = {first_calls_cancelled, &first, NULL};
  pthread_t first_thread;
  CHECK(pthread_create(&first_thread, NULL, run_cancellable, &first_calls) == 0);
  while (!atomic_load(&first.ready)) sched_yield();
  CHECK(pthread_cancel(first_thread) == 0);
  atomic_store(&first.go, 1);
  void* first_result = NULL;
  CHECK(pthread_join(first_thread, &first_result) == 0);
  CHECK(first_result == PTHREAD_CANCELED);
  /* The session that thread opened is the host's to use. */
  KernelSession* session = first.session;
  CHECK(session != NULL);
  if (session == NULL) return 1;

  for (int round = 0; round < kCancelRounds && g_failures == 0; ++round) {
    struct LoggingWorker w = {session, NULL, NULL, NULL, NULL, 0, 0};
    struct Cancellable worker = {logging_worker, &w, NULL};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, run_cancellable, &worker) == 0);
    /* Cancelled somewhere in its calls after its first round. */
    const double deadline = now_s() + 60.0;
    while (atomic_load(&w.rounds) < 1 && !atomic_load(&w.failed) && now_s() < deadline) sleep_ms(1);
    CHECK(atomic_load(&w.rounds) >= 1);
    CHECK(pthread_cancel(thread) == 0);
    void* result = NULL;
    CHECK(pthread_join(thread, &result) == 0);
    CHECK(result == PTHREAD_CANCELED);
    /* Its handles stay valid; the executed statement goes before the stream
     * taken from it. */
    if (w.exec != NULL) CHECK_OK(kernel_executed_statement_close(w.exec));
    if (w.stream != NULL) CHECK_OK(kernel_result_stream_close(w.stream));
    if (w.stmt != NULL) CHECK_OK(kernel_statement_close(w.stmt));
    kernel_session_config_free(w.config);
  }

  /* The library goes on working, and logging with it. */
  const long logged = log_file != NULL ? file_size(log_file) : 0;
  CHECK(single_value(session, "SELECT CAST(5 AS BIGINT) AS v -- after the cancels") == 5);
  if (log_file != NULL) CHECK(file_size(log_file) > logged);
  CHECK_OK(kernel_session_close(session));
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* exit_fork_*: a host forks while its threads read a result               */
/*                                                                          */
/* The parent reads the first batch of QMK_SQL (QMK_ROWS rows behind        */
/* presigned links), so downloads and decodes of the next chunks are under  */
/* way on the library's threads, and forks. The child does not have those   */
/* threads: it leaves in its own way and must end by itself with            */
/* kExitStatus. The parent waits for it (at most QMK_CHILD_LIMIT_S), reads  */
/* its own result on to the end, runs one more statement on its session     */
/* (whatever the child released, it sent nothing for) and leaves with       */
/* kExitStatus too.                                                         */

struct Forked {
  KernelSession* session;
  struct Query q;
  int64_t next_id; /* the id the next row must have */
};

static void start_forked_query(struct Forked* f) {
  f->session = open_session();
  f->q = start_query(f->session, env_or_die("QMK_SQL"));
  struct ArrowArray a;
  struct ArrowSchema t;
  read_batch(&f->q, &a, &t);
  f->next_id = a.release != NULL ? check_rows(&a, &t, 1, 0) : 0;
  release_batch(&a, &t);
}

static pid_t fork_or_die(void) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    exit(1);
  }
  return child;
}

/* A child that does not end by itself in time is ended here, and fails the
 * run; so does one that ends in any other way than with `expected`. */
static void wait_for_child_status(const char* name, pid_t child, int expected) {
  const char* v = getenv("QMK_CHILD_LIMIT_S");
  const double limit = v != NULL ? strtod(v, NULL) : 30.0;
  const double deadline = now_s() + limit;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && now_s() < deadline) sleep_ms(10);
  if (ended == 0) {
    fprintf(stderr, "FAIL %s: the forked child was still running after %.0f s\n", name, limit);
    ++g_failures;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  } else if (ended != child) {
    fprintf(stderr, "FAIL %s: waitpid gave %d\n", name, (int)ended);
    ++g_failures;
  } else if (WIFSIGNALED(status)) {
    fprintf(stderr, "FAIL %s: the forked child was killed by signal %d (%s)\n", name, WTERMSIG(status),
            strsignal(WTERMSIG(status)));
    ++g_failures;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    fprintf(stderr, "FAIL %s: the forked child ended with status %d, expected %d\n", name, WEXITSTATUS(status),
            expected);
    ++g_failures;
  }
}

static void wait_for_child(const char* name, pid_t child) { wait_for_child_status(name, child, kExitStatus); }

/* The parent's part once its child ended. */
static int parent_goes_on(const char* name, struct Forked* f) {
  const int64_t rows = strtoll(env_or_die("QMK_ROWS"), NULL, 10);
  for (;;) {
    struct ArrowArray a;
    struct ArrowSchema t;
    if (kernel_result_stream_next_batch(f->q.stream, &a, &t) != KERNEL_OK) {
      fprintf(stderr, "FAIL %s: the parent's read gave %d \"%s\"\n", name, last_code(), last_message());
      ++g_failures;
      break;
    }
    if (a.release == NULL) break;
    f->next_id = check_rows(&a, &t, 1, f->next_id);
    release_batch(&a, &t);
  }
  printf("%s: the parent read %" PRId64 " rows\n", name, f->next_id);
  CHECK(f->next_id == rows);
  CHECK(single_value(f->session, "SELECT CAST(2 AS BIGINT) AS v /* the parent after its child */") == 2);
  close_query(&f->q);
  CHECK_OK(kernel_session_close(f->session));
  return leave(name, 0);
}

enum ChildWay {
  kChildExits,         /* exit() without a call into the library */
  kChildReturns,       /* return from main, likewise */
  kChildCloses,        /* closes the query's handles (no blocking call), then returns from main */
  kChildClosesSession, /* the same, and then the session (a blocking call) */
  kChildReads          /* reads on in the inherited result, then exit() */
};

static int scenario_exit_fork(const char* name, enum ChildWay way) {
  struct Forked f;
  start_forked_query(&f);
  pid_t child = fork_or_die();
  if (child != 0) {
    wait_for_child(name, child);
    return parent_goes_on(name, &f);
  }
  char child_name[128];
  snprintf(child_name, sizeof child_name, "%s (child)", name);
  switch (way) {
    case kChildExits: return leave(child_name, 1);
    case kChildReturns: return leave(child_name, 0);
    case kChildCloses:
    case kChildClosesSession:
      close_query(&f.q);
      if (way == kChildClosesSession) CHECK_OK(kernel_session_close(f.session));
      return leave(child_name, 0);
    case kChildReads:
      /* Refused at once, every time: the data comes from the parent's
       * threads. A failed read writes nothing. */
      for (int i = 0; i < 2; ++i) {
        struct ArrowArray a;
        struct ArrowSchema t;
        memset(&a, 0, sizeof a);
        memset(&t, 0, sizeof t);
        int32_t rc = kernel_result_stream_next_batch(f.q.stream, &a, &t);
        if (rc != KERNEL_ERR_INVALID_STATEMENT_HANDLE ||
            !starts_with(last_message(), "result stream read in a process forked after it was opened: ")) {
          fprintf(stderr, "FAIL %s: the inherited stream's read gave %d \"%s\"\n", child_name, rc, last_message());
          ++g_failures;
        }
        CHECK(is_all_zero(&a, sizeof a) && is_all_zero(&t, sizeof t));
        release_batch(&a, &t);
      }
      return leave(child_name, 1);
  }
  return 1;
}

/* The parent forks while one of its threads is blocked in execute of a
 * statement that runs for long (QMK_SLOW_SQL); the harness writes a line to
 * stdin once the service has it. The child calls exit(); the parent then
 * cancels the statement, joins the thread and goes on. */
static int scenario_exit_fork_while_blocked(const char* name) {
  struct Forked f;
  start_forked_query(&f);
  KernelStatement* slow = NULL;
  KernelStatementCanceller* canceller = NULL;
  CHECK_OK(kernel_session_new_statement(f.session, &slow));
  CHECK_OK(kernel_statement_set_sql(slow, env_or_die("QMK_SLOW_SQL")));
  CHECK_OK(kernel_statement_canceller_new(slow, &canceller));
  struct ExecuteJob job = {slow, NULL, -1, ""};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, execute_thread, &job) == 0);
  printf("%s: calls started\n", name);
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = '\0';

  pid_t child = fork_or_die();
  if (child == 0) {
    char child_name[128];
    snprintf(child_name, sizeof child_name, "%s (child)", name);
    return leave(child_name, 1);
  }
  wait_for_child(name, child);
  CHECK(cancel_once_known(canceller, 60.0));
  pthread_join(thread, NULL);
  if (job.rc != KERNEL_ERR_CANCELLED) {
    fprintf(stderr, "FAIL %s: the slow execute gave %d \"%s\"\n", name, job.rc, job.message);
    ++g_failures;
  }
  CHECK_OK(kernel_statement_canceller_free(canceller));
  CHECK_OK(kernel_statement_close(slow));
  return parent_goes_on(name, &f);
}

/* The log callback forks on a library thread once armed, while the main
 * thread reads on in a result whose next chunks are being fetched, and the
 * child returns from the callback into the library's thread. The library
 * ends that child at once with status 70, as the header says: it never goes
 * back to the parent's work, on descriptors it shares with the parent. The
 * parent reads every row, exactly, and goes on. */
static atomic_int g_fork_armed = 0;
static atomic_int g_fork_taken = 0;
static atomic_int g_forked_child = 0;
static atomic_long g_rows_at_fork = -1;
static atomic_long g_rows_read = 0;

static void forking_callback(const char* level, const char* target, const char* message, void* user_data) {
  (void)level;
  (void)target;
  (void)message;
  (void)user_data;
  /* Loops are "kernel-c-abi", compute threads "kernel-c-ab-cpu". */
  if (!atomic_load(&g_fork_armed) || !thread_named("kernel-c-ab")) return;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&g_fork_taken, &expected, 1)) return; /* one fork only */
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return;
  }
  if (child == 0) return; /* the child goes back into the library */
  atomic_store(&g_rows_at_fork, atomic_load(&g_rows_read));
  atomic_store(&g_forked_child, (int)child);
}

enum { kForkedCallbackStatus = 70 };

static int scenario_exit_fork_in_callback(const char* name) {
  CHECK_OK(kernel_init_logging_callback("debug", forking_callback, NULL));
  struct Forked f;
  start_forked_query(&f);
  atomic_store(&g_rows_read, f.next_id);
  atomic_store(&g_fork_armed, 1);
  const int64_t rows = strtoll(env_or_die("QMK_ROWS"), NULL, 10);
  for (;;) {
    struct ArrowArray a;
    struct ArrowSchema t;
    if (kernel_result_stream_next_batch(f.q.stream, &a, &t) != KERNEL_OK) {
      fprintf(stderr, "FAIL %s: the parent's read gave %d \"%s\"\n", name, last_code(), last_message());
      ++g_failures;
      break;
    }
    if (a.release == NULL) break;
    f.next_id = check_rows(&a, &t, 1, f.next_id);
    atomic_store(&g_rows_read, f.next_id);
    release_batch(&a, &t);
  }
  printf("%s: the parent read %" PRId64 " rows; the callback forked after %ld\n", name, f.next_id,
         atomic_load(&g_rows_at_fork));
  CHECK(f.next_id == rows);
  /* The records of the read's library threads forked; were there none,
   * statements make more. */
  const double deadline = now_s() + 60.0;
  while (!atomic_load(&g_fork_taken) && now_s() < deadline) {
    CHECK(single_value(f.session, "SELECT CAST(1 AS BIGINT) AS v /* waiting for the fork */") == 1);
  }
  const double fork_deadline = now_s() + 10.0;
  while (atomic_load(&g_forked_child) == 0 && now_s() < fork_deadline) sleep_ms(1);
  pid_t child = (pid_t)atomic_load(&g_forked_child);
  CHECK(child > 0);
  if (child > 0) wait_for_child_status(name, child, kForkedCallbackStatus);
  CHECK(single_value(f.session, "SELECT CAST(2 AS BIGINT) AS v /* the parent after its child */") == 2);
  close_query(&f.q);
  CHECK_OK(kernel_session_close(f.session));
  return leave(name, 0);
}

/* ---------------------------------------------------------------------- */
/* fork_first_open: the parent's threads read results whose downloads are   */
/* in flight when it forks; each child opens a session at once.            */
/*                                                                          */
/* Two host threads read the first batches of QMK_SQL, a result behind      */
/* presigned links whose later chunks the service holds back half sent, and */
/* then wait in next_batch for the next one; a log callback at debug level  */
/* is installed. The harness writes a line to stdin once it sees those      */
/* downloads held at the service. Then the main thread forks QMK_FORKS      */
/* times, one child after another: each child's first call opens a session  */
/* of its own, its second closes it. A child still running after            */
/* QMK_CHILD_LIMIT_S is counted as hung. The readers stay blocked to the    */
/* end: the library's exit step wakes them.                                 */

enum { kHeldReaders = 2 };

static struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int reading; /* readers past their first batch */
} g_held_reads = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

static void* held_reader(void* arg) {
  struct Query q = start_query((KernelSession*)arg, env_or_die("QMK_SQL"));
  read_and_release_batch(&q);
  pthread_mutex_lock(&g_held_reads.mu);
  ++g_held_reads.reading;
  pthread_cond_broadcast(&g_held_reads.cv);
  pthread_mutex_unlock(&g_held_reads.mu);
  /* The rest of the first chunk, then the wait for a held one; it ends
   * when the process exits. */
  struct ArrowArray a;
  struct ArrowSchema t;
  while (q.stream != NULL && kernel_result_stream_next_batch(q.stream, &a, &t) == KERNEL_OK && a.release != NULL) {
    release_batch(&a, &t);
  }
  return NULL;
}

#if defined(__SANITIZE_ADDRESS__)
/* Whether every thread but the calling one (and the main one) sleeps in
 * the kernel, as /proc/self/task/TID/stat says ("TID (name) S ..."). */
static int other_threads_sleep(void) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 1;
  char main_tid[32];
  char own_tid[32];
  snprintf(main_tid, sizeof main_tid, "%d", (int)getpid());
  snprintf(own_tid, sizeof own_tid, "%d", (int)gettid());
  int all = 1;
  struct dirent* task;
  while (all && (task = readdir(tasks)) != NULL) {
    if (task->d_name[0] == '.' || strcmp(task->d_name, main_tid) == 0 || strcmp(task->d_name, own_tid) == 0) {
      continue;
    }
    char path[300];
    char stat[512] = "";
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", task->d_name);
    FILE* f = fopen(path, "r");
    if (f == NULL) continue; /* ended meanwhile */
    if (fgets(stat, sizeof stat, f) == NULL) stat[0] = '\0';
    fclose(f);
    const char* name_end = strrchr(stat, ')');
    if (name_end != NULL && name_end[1] == ' ' && name_end[2] != 'S') all = 0;
  }
  closedir(tasks);
  return all;
}
#endif

/* The child's part: its exit status. */
static int first_open_child(void) {
  KernelSession* own = try_open_session();
  if (own == NULL) return 1;
  if (kernel_session_close(own) != KERNEL_OK) {
    fprintf(stderr, "FAIL: kernel_session_close gave %d \"%s\"\n", last_code(), last_message());
    return 1;
  }
  return 0;
}

static int scenario_fork_first_open(void) {
  const int forks = atoi(env_or_die("QMK_FORKS"));
  const unsigned limit = (unsigned)atoi(env_or_die("QMK_CHILD_LIMIT_S"));
  CHECK_OK(kernel_init_logging_callback("debug", counting_callback, NULL));
  KernelSession* session = open_session();
  pthread_t readers[kHeldReaders];
  for (int i = 0; i < kHeldReaders; ++i) {
    if (pthread_create(&readers[i], NULL, held_reader, session) != 0) {
      fprintf(stderr, "FAIL: pthread_create\n");
      return 1;
    }
  }
  pthread_mutex_lock(&g_held_reads.mu);
  while (g_held_reads.reading < kHeldReaders) pthread_cond_wait(&g_held_reads.cv, &g_held_reads.mu);
  pthread_mutex_unlock(&g_held_reads.mu);
  printf("fork_first_open: the readers wait for held chunks\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = '\0';

  int made = 0, hung = 0, failed = 0;
  for (; made < forks && hung == 0; ++made) {
#if defined(__SANITIZE_ADDRESS__)
    /* GCC 12's AddressSanitizer takes none of its allocator's locks around
     * fork(): a child forked while another thread was inside the allocator
     * waits for that lock for ever, whatever the library does. The held
     * downloads leave the library's threads asleep, but a transfer's timer
     * or a telemetry flush may wake one. */
    const double until = now_s() + 2.0;
    while (!other_threads_sleep() && now_s() < until) sleep_ms(1);
#endif
    pid_t child = fork_or_die();
    if (child == 0) {
      alarm(limit); /* a hung child ends here, by SIGALRM */
      _exit(first_open_child());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    /* One hung child is enough: each costs the whole limit. */
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      fprintf(stderr, "FAIL: fork %d: the child hung in its first calls\n", made);
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "FAIL: fork %d: the child ended with wait status %d\n", made, status);
      ++failed;
    }
  }
  printf("fork_first_open: %d forks, %d children hung, %d failed\n", made, hung, failed);
  CHECK(hung == 0 && failed == 0);
  return g_failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------------- */
/* exit_handler_*: a host's exit handler registered at the top of main,     */
/* before the first call into the library, so it runs after the library's  */
/* own exit step. It checks what it does and ends the process with status  */
/* 1 when a check failed; otherwise the host's status stands.              */

static const char* g_handler_name = "";

static void end_exit_handler(void) {
  printf("%s: the exit handler ran, %d failed checks\n", g_handler_name, g_failures);
  fflush(stdout);
  fflush(stderr);
  if (g_failures != 0) _exit(1);
}

/* The handler joins a host thread that is blocked in execute of a statement
 * that runs for long (QMK_SLOW_SQL) when main returns: the library's exit
 * step ends that call. The harness writes a line to stdin once the service
 * has the statement. */
static pthread_t g_blocked_thread;
static struct ExecuteJob g_blocked_job;

static void* blocked_execute_then_close_thread(void* arg) {
  struct ExecuteJob* job = (struct ExecuteJob*)arg;
  execute_thread(job);
  printf("%s: the blocked execute returned %d \"%s\"\n", g_handler_name, job->rc, job->message);
  fflush(stdout);
  if (job->exec != NULL) CHECK_OK(kernel_executed_statement_close(job->exec));
  CHECK_OK(kernel_statement_close(job->stmt));
  return NULL;
}

static void join_blocked_at_exit(void) {
  pthread_join(g_blocked_thread, NULL);
  end_exit_handler();
}

static int scenario_exit_handler_joins_blocked(const char* name) {
  g_handler_name = name;
  atexit(join_blocked_at_exit);
  KernelSession* session = open_session();
  KernelStatement* stmt = NULL;
  CHECK_OK(kernel_session_new_statement(session, &stmt));
  CHECK_OK(kernel_statement_set_sql(stmt, env_or_die("QMK_SLOW_SQL")));
  g_blocked_job.stmt = stmt;
  if (pthread_create(&g_blocked_thread, NULL, blocked_execute_then_close_thread, &g_blocked_job) != 0) {
    fprintf(stderr, "FAIL %s: pthread_create\n", name);
    _exit(1); /* the handler has no thread to join */
  }
  printf("%s: calls started\n", name);
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = '\0';
  return leave(name, 0);
}

/* The handler exports the stream's schema once more, closes the stream,
 * releases every schema and batch it holds (exported batches outlive their
 * stream) and closes the other handles, while the next chunks of the result
 * were still being fetched when main returned. */
static struct {
  KernelSession* session;
  struct Query q;
  struct ArrowSchema schema;
  struct ArrowArray arrays[2];
  struct ArrowSchema types[2];
} g_held;

static void release_at_exit(void) {
  struct ArrowSchema again;
  memset(&again, 0, sizeof again);
  CHECK_OK(kernel_result_stream_get_schema(g_held.q.stream, &again));
  CHECK(again.release != NULL && strcmp(again.format, "+s") == 0 && again.n_children == 2 &&
        strcmp(again.children[0]->name, "id") == 0);
  CHECK_OK(kernel_result_stream_close(g_held.q.stream));
  for (int b = 0; b < 2; ++b) {
    CHECK(g_held.arrays[b].length > 0 && g_held.arrays[b].n_children == 2);
    release_batch(&g_held.arrays[b], &g_held.types[b]);
    CHECK(g_held.arrays[b].release == NULL && g_held.types[b].release == NULL);
  }
  struct ArrowSchema* schemas[2] = {&g_held.schema, &again};
  for (int i = 0; i < 2; ++i) {
    if (schemas[i]->release != NULL) schemas[i]->release(schemas[i]);
    CHECK(schemas[i]->release == NULL);
  }
  CHECK_OK(kernel_executed_statement_close(g_held.q.exec));
  CHECK_OK(kernel_statement_close(g_held.q.stmt));
  /* The delete is dropped like the other work not sent; the handle goes. */
  CHECK_OK(kernel_session_close(g_held.session));
  CHECK(kernel_session_close(g_held.session) == KERNEL_ERR_INVALID_ARGUMENT);
  end_exit_handler();
}

static int scenario_exit_handler_releases(const char* name) {
  g_handler_name = name;
  atexit(release_at_exit);
  g_held.session = open_session();
  g_held.q = start_query(g_held.session, env_or_die("QMK_SQL"));
  memset(&g_held.schema, 0, sizeof g_held.schema);
  if (g_held.q.stream != NULL) CHECK_OK(kernel_result_stream_get_schema(g_held.q.stream, &g_held.schema));
  for (int b = 0; b < 2; ++b) read_batch(&g_held.q, &g_held.arrays[b], &g_held.types[b]);
  return leave(name, 0);
}

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && (strcmp(argv[1], "cancel_logging") == 0 || strcmp(argv[1], "fork_threads") == 0))) {
    fprintf(stderr,
            "usage: c_host query|cancel|first_calls|last_errors|log_callback|misuse|fork|fork_token_wait|"
            "fork_telemetry_upload|fork_log_pipe|fork_log_open|exit_closed|"
            "exit_closed_by_exit|exit_batch_held|exit_unread|exit_blocked|exit_log_callback|exit_in_callback|"
            "exit_callback_held|"
            "exit_fork_child_exit|exit_fork_child_return|exit_fork_child_closes|exit_fork_child_closes_session|"
            "exit_fork_child_reads|exit_fork_while_blocked|exit_fork_in_callback|exit_handler_joins_blocked|"
            "exit_handler_releases|fork_stress|fork_threads [reading]|fork_inherited|fork_inherited_growth|"
            "fork_first_open|cancel_logging "
            "stderr|file|callback\n");
    return 2;
  }
  const char* s = argv[1];
  /* The exit scenarios end the process themselves, with their own status. */
  if (starts_with(s, "exit_")) register_linger();
  if (strcmp(s, "exit_closed") == 0) return scenario_exit_closed(s, 0);
  if (strcmp(s, "exit_closed_by_exit") == 0) return scenario_exit_closed(s, 1);
  if (strcmp(s, "exit_batch_held") == 0) return scenario_exit_batch_held(s);
  if (strcmp(s, "exit_unread") == 0) return scenario_exit_unread(s);
  if (strcmp(s, "exit_blocked") == 0) return scenario_exit_blocked(s);
  if (strcmp(s, "exit_log_callback") == 0) return scenario_exit_log_callback(s);
  if (strcmp(s, "exit_in_callback") == 0) return scenario_exit_in_callback(s);
  if (strcmp(s, "exit_callback_held") == 0) return scenario_exit_callback_held(s);
  if (strcmp(s, "exit_fork_child_exit") == 0) return scenario_exit_fork(s, kChildExits);
  if (strcmp(s, "exit_fork_child_return") == 0) return scenario_exit_fork(s, kChildReturns);
  if (strcmp(s, "exit_fork_child_closes") == 0) return scenario_exit_fork(s, kChildCloses);
  if (strcmp(s, "exit_fork_child_closes_session") == 0) return scenario_exit_fork(s, kChildClosesSession);
  if (strcmp(s, "exit_fork_child_reads") == 0) return scenario_exit_fork(s, kChildReads);
  if (strcmp(s, "exit_fork_while_blocked") == 0) return scenario_exit_fork_while_blocked(s);
  if (strcmp(s, "exit_fork_in_callback") == 0) return scenario_exit_fork_in_callback(s);
  if (strcmp(s, "exit_handler_joins_blocked") == 0) return scenario_exit_handler_joins_blocked(s);
  if (strcmp(s, "exit_handler_releases") == 0) return scenario_exit_handler_releases(s);
  int status;
  if (strcmp(s, "query") == 0) {
    status = scenario_query();
  } else if (strcmp(s, "cancel") == 0) {
    status = scenario_cancel();
  } else if (strcmp(s, "first_calls") == 0) {
    status = scenario_first_calls();
  } else if (strcmp(s, "last_errors") == 0) {
    status = scenario_last_errors();
  } else if (strcmp(s, "log_callback") == 0) {
    status = scenario_log_callback();
  } else if (strcmp(s, "misuse") == 0) {
    status = scenario_misuse();
  } else if (strcmp(s, "fork") == 0) {
    status = scenario_fork();
  } else if (strcmp(s, "fork_stress") == 0) {
    status = scenario_fork_stress();
  } else if (strcmp(s, "fork_threads") == 0) {
    status = scenario_fork_threads(argc > 2 && strcmp(argv[2], "reading") == 0);
  } else if (strcmp(s, "fork_inherited") == 0) {
    status = scenario_fork_inherited();
  } else if (strcmp(s, "fork_inherited_growth") == 0) {
    status = scenario_fork_inherited_growth();
  } else if (strcmp(s, "fork_first_open") == 0) {
    status = scenario_fork_first_open();
  } else if (strcmp(s, "fork_token_wait") == 0) {
    status = scenario_fork_token_wait();
  } else if (strcmp(s, "fork_telemetry_upload") == 0) {
    status = scenario_fork_telemetry_upload();
  } else if (strcmp(s, "fork_log_pipe") == 0) {
    status = scenario_fork_log_pipe();
  } else if (strcmp(s, "fork_log_open") == 0) {
    status = scenario_fork_log_open();
  } else if (strcmp(s, "cancel_logging") == 0) {
    status = scenario_cancel_logging(argc == 3 ? argv[2] : NULL);
  } else {
    fprintf(stderr, "unknown scenario %s\n", s);
    return 2;
  }
  if (status == 0 && g_failures != 0) status = 1;
  printf("%s: %s\n", s, status == 0 ? "passed" : "FAILED");
  return status;
}
