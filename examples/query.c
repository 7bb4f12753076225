/*
 * query: runs one SQL query with a bound parameter through the C interface
 * and prints the schema and the rows of every Arrow batch it gets back.
 *
 *   QUILLMARSH_HOST=https://...  QUILLMARSH_HTTP_PATH=/sql/1.0/warehouses/...
 *   QUILLMARSH_TOKEN=...  query ["SQL with one ? parameter" ["parameter"]]
 *
 * The parameter is bound as a 64-bit integer when it reads as one, else as
 * a string. Plain C11; it uses nothing but the public header.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quillmarsh_sql_kernel.h"

/* Runs one query from session setup to close, then prints the schema and rows as text straight
   from the Arrow C structs. Control goes from configuration to session, statement, executed
   statement and result stream, each handle made from the one before it. Once the session is open,
   a failure sets the exit status and jumps to a shared cleanup block at the end of main. Each
   batch goes down through print_batch to print_value, which picks a reader by the column's format
   string and leaves dates, timestamps and decimals to helpers. */
static const char* kDefaultSql =
    "SELECT * FROM (VALUES (1, 'one'), (2, 'two'), (3, 'three')) AS t(id, name) WHERE id >= ?";

/* Prints the thread's last error and returns 1. */
static int fail(const char* what, int32_t rc) {
  /* The stored error record is preferred because it carries the message, SQLSTATE and statement
     id; rc is printed only when there is no record. */
  KernelLastError e;
  if (kernel_get_last_error(&e)) {
    fprintf(stderr, "%s failed (code %d): %s", what, e.code, e.message);
    if (e.sql_state != NULL) fprintf(stderr, " [SQLSTATE %s]", e.sql_state);
    if (e.query_id != NULL) fprintf(stderr, " [statement %s]", e.query_id);
    fprintf(stderr, "\n");
  } else {
    fprintf(stderr, "%s failed (code %d)\n", what, rc);
  }
  return 1;
}

/* An empty variable counts as unset. The fallback may be NULL, which main uses to detect missing
   settings. */
static const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v != NULL && v[0] != '\0' ? v : fallback;
}

/* Validity bits are packed lowest bit first, and a set bit means the value is present. With offset
   3 and row 6, i is 9, so bit 1 of byte 1 decides. An absent bitmap means the column has no nulls. */
static int is_null(const struct ArrowArray* a, int64_t row) {
  const uint8_t* validity = (const uint8_t*)a->buffers[0];
  if (validity == NULL) return 0;
  int64_t i = a->offset + row;
  return !(validity[i / 8] & (1u << (i % 8)));
}

/* Days since 1970-01-01 to a civil date (proleptic Gregorian). */
static void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  /* Moves day 0 to 0000-03-01, so that a leap day falls at the end of the counted year. Day 0 of
     the input becomes 719468, which gives era 4, day 135080 of the era, year 369 and day 306 of
     that year: 1970-01-01. */
  z += 719468;
  /* An era is 400 years, or 146097 days. C division truncates toward zero, so negative days are
     shifted first to round down. */
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = (unsigned)(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  /* Months count from March as 0, so 10 and 11 are January and February, which belong to the next
     calendar year. */
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

static void print_timestamp(int64_t value, char unit) {
  int64_t per_second = unit == 's' ? 1 : unit == 'm' ? 1000 : unit == 'u' ? 1000000 : 1000000000;
  int64_t secs = value / per_second, frac = value % per_second;
  /* Division truncates toward zero, so times before 1970 leave a negative remainder, which is
     borrowed from the next larger unit here and again for days. A value of -1 in milliseconds
     becomes second -1 with fraction 999, then day -1 with 86399 seconds: 1969-12-31 23:59:59.999. */
  if (frac < 0) {
    frac += per_second;
    secs -= 1;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  printf("%04" PRId64 "-%02u-%02u %02d:%02d:%02d", y, m, d, (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60));
  if (frac != 0) printf(".%0*" PRId64, unit == 'm' ? 3 : unit == 'u' ? 6 : 9, frac);
}

/* A 128-bit decimal whose value fits 64 bits, else its raw words. */
static void print_decimal128(const uint8_t* p, int scale) {
  uint64_t lo, hi;
  memcpy(&lo, p, 8);
  memcpy(&hi, p + 8, 8);
  int64_t v = (int64_t)lo;
  /* The value fits 64 bits only if the high word is pure sign extension of the low one: all zeros
     for non-negative, all ones for negative. */
  if (!((hi == 0 && v >= 0) || (hi == UINT64_MAX && v < 0))) {
    printf("<decimal 0x%016" PRIx64 "%016" PRIx64 ">", hi, lo);
    return;
  }
  /* Adding 1 before negating keeps INT64_MIN from overflowing. */
  uint64_t mag = v < 0 ? (uint64_t)(-(v + 1)) + 1 : (uint64_t)v;
  uint64_t pow10 = 1;
  for (int i = 0; i < scale; ++i) pow10 *= 10;
  /* The sign is printed apart from the magnitude so that it survives a zero whole part: -5 at
     scale 2 prints as -0.05. */
  printf("%s%" PRIu64, v < 0 ? "-" : "", mag / pow10);
  if (scale > 0) printf(".%0*" PRIu64, scale, mag % pow10);
}

/* Prints one value of a column; formats the printer does not know print as
 * their format string. */
static void print_value(const struct ArrowSchema* s, const struct ArrowArray* a, int64_t row) {
  if (is_null(a, row)) {
    printf("NULL");
    return;
  }
  const char* f = s->format;
  /* Buffers are indexed from the array's offset, which is_null adds for itself and so takes the
     plain row. */
  int64_t i = a->offset + row;
  const void* data = a->n_buffers > 1 ? a->buffers[1] : NULL;
  switch (f[0]) {
    case 'b': printf("%s", (((const uint8_t*)data)[i / 8] >> (i % 8)) & 1 ? "true" : "false"); return;
    case 'c': printf("%d", ((const int8_t*)data)[i]); return;
    case 's': printf("%d", ((const int16_t*)data)[i]); return;
    case 'i': printf("%" PRId32, ((const int32_t*)data)[i]); return;
    case 'l': printf("%" PRId64, ((const int64_t*)data)[i]); return;
    case 'f': printf("%g", ((const float*)data)[i]); return;
    case 'g': printf("%g", ((const double*)data)[i]); return;
    /* Strings lie end to end without terminators; neighbouring offsets give the length, passed as
       the precision. */
    case 'u': {
      const int32_t* offsets = (const int32_t*)a->buffers[1];
      const char* chars = (const char*)a->buffers[2];
      printf("%.*s", (int)(offsets[i + 1] - offsets[i]), chars + offsets[i]);
      return;
    }
    case 'd': {
      int precision = 0, scale = 0;
      /* A second comma introduces a bit width, as in d:10,2,256. Such columns fall through to the
         format string, since the reader assumes 16 bytes per value. */
      if (sscanf(f, "d:%d,%d", &precision, &scale) == 2 && strchr(f + 2, ',') == strrchr(f + 2, ',')) {
        print_decimal128((const uint8_t*)data + 16 * i, scale);
        return;
      }
      break;
    }
    case 't':
      if (strcmp(f, "tdD") == 0) {
        int64_t y;
        unsigned m, d;
        civil_from_days(((const int32_t*)data)[i], &y, &m, &d);
        printf("%04" PRId64 "-%02u-%02u", y, m, d);
        return;
      }
      /* For tsu:UTC the unit is u and the zone name starts at index 4. The time is printed
         unconverted, with the zone name after it. */
      if (f[1] == 's' && f[2] != '\0' && f[3] == ':') {
        print_timestamp(((const int64_t*)data)[i], f[2]);
        if (f[4] != '\0') printf(" %s", f + 4);
        return;
      }
      break;
    default: break;
  }
  printf("<%s>", f);
}

static void print_schema(const struct ArrowSchema* schema) {
  printf("schema:\n");
  for (int64_t c = 0; c < schema->n_children; ++c) {
    const struct ArrowSchema* field = schema->children[c];
    printf("  %s: %s%s\n", field->name, field->format, (field->flags & ARROW_FLAG_NULLABLE) ? " (nullable)" : "");
  }
}

static void print_batch(int index, const struct ArrowArray* batch, const struct ArrowSchema* type) {
  printf("batch %d: %" PRId64 " rows\n", index, batch->length);
  for (int64_t r = 0; r < batch->length; ++r) {
    printf("  ");
    for (int64_t c = 0; c < batch->n_children; ++c) {
      if (c > 0) printf(" | ");
      print_value(type->children[c], batch->children[c], r);
    }
    printf("\n");
  }
}

/* The whole text must be consumed, so 12a and an empty string are bound as strings. */
static int looks_like_integer(const char* text, int64_t* value) {
  char* end = NULL;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0') return 0;
  *value = (int64_t)v;
  return 1;
}

int main(int argc, char** argv) {
  const char* host = env_or("QUILLMARSH_HOST", NULL);
  const char* http_path = env_or("QUILLMARSH_HTTP_PATH", NULL);
  const char* token = env_or("QUILLMARSH_TOKEN", NULL);
  const char* sql = argc > 1 ? argv[1] : kDefaultSql;
  const char* parameter = argc > 2 ? argv[2] : "2";
  if (host == NULL || http_path == NULL || token == NULL) {
    fprintf(stderr, "set QUILLMARSH_HOST, QUILLMARSH_HTTP_PATH and QUILLMARSH_TOKEN\n");
    return 2;
  }
  int32_t rc;
  if ((rc = kernel_init_logging(env_or("QUILLMARSH_LOG_LEVEL", "warn"), NULL)) != KERNEL_OK) {
    return fail("kernel_init_logging", rc);
  }

  KernelSessionConfig* config = NULL;
  if ((rc = kernel_session_config_new(&config)) != KERNEL_OK) return fail("kernel_session_config_new", rc);
  if ((rc = kernel_session_config_set_http_path(config, host, http_path)) != KERNEL_OK ||
      (rc = kernel_session_config_set_auth_pat(config, token)) != KERNEL_OK) {
    /* The error is read before the configuration is freed, while it still describes the failed
       call. */
    int status = fail("configuring the session", rc);
    kernel_session_config_free(config);
    return status;
  }
  KernelSession* session = NULL;
  /* The configuration belongs to kernel_session_open from here on. */
  if ((rc = kernel_session_open(config, &session)) != KERNEL_OK) return fail("kernel_session_open", rc);
  printf("session open on %s\n", host);

  int status = 0;
  /* Handles start as NULL so that the cleanup can tell which ones were created. */
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* exec = NULL;
  KernelResultStream* stream = NULL;
  int64_t number;
  if ((rc = kernel_session_new_statement(session, &stmt)) != KERNEL_OK) {
    status = fail("kernel_session_new_statement", rc);
    goto done;
  }
  rc = kernel_statement_set_sql(stmt, sql);
  if (rc == KERNEL_OK) {
    rc = looks_like_integer(parameter, &number) ? kernel_statement_bind_int64(stmt, 1, number)
                                                : kernel_statement_bind_string(stmt, 1, parameter);
  }
  if (rc != KERNEL_OK) {
    status = fail("preparing the statement", rc);
    goto done;
  }
  printf("query: %s\nparameter 1: %s\n", sql, parameter);
  if ((rc = kernel_statement_execute(stmt, &exec)) != KERNEL_OK) {
    status = fail("kernel_statement_execute", rc);
    goto done;
  }
  printf("statement id: %s\n", kernel_executed_statement_query_id(exec));
  if ((rc = kernel_executed_statement_get_result_stream(exec, &stream)) != KERNEL_OK) {
    status = fail("kernel_executed_statement_get_result_stream", rc);
    goto done;
  }
  struct ArrowSchema schema;
  if ((rc = kernel_result_stream_get_schema(stream, &schema)) != KERNEL_OK) {
    status = fail("kernel_result_stream_get_schema", rc);
    goto done;
  }
  print_schema(&schema);
  /* The caller owns the filled struct and gives it back through its own release callback, after
     its last use. */
  schema.release(&schema);

  int64_t rows = 0;
  for (int index = 0;; ++index) {
    struct ArrowArray batch;
    struct ArrowSchema type;
    if ((rc = kernel_result_stream_next_batch(stream, &batch, &type)) != KERNEL_OK) {
      status = fail("kernel_result_stream_next_batch", rc);
      goto done;
    }
    if (batch.release == NULL) break; /* the end of the data */
    print_batch(index, &batch, &type);
    rows += batch.length;
    batch.release(&batch);
    type.release(&type);
  }
  printf("%" PRId64 " rows\n", rows);

done:
  /* Handles are closed in the reverse order of creation. Every jump here comes after a successful
     open, so the session needs no NULL check. */
  if (stream != NULL) kernel_result_stream_close(stream);
  if (exec != NULL) kernel_executed_statement_close(exec);
  if (stmt != NULL) kernel_statement_close(stmt);
  /* The session is closed in any case, but a failure to close is reported only when nothing failed
     earlier. */
  if ((rc = kernel_session_close(session)) != KERNEL_OK && status == 0) status = fail("kernel_session_close", rc);
  if (status == 0) printf("closed\n");
  return status;
}
