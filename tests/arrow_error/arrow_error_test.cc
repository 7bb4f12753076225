/*
 * Pins how from_status turns an arrow::Status and the Site it arose at into a kernel Error. A
 * table pairs each status with the code and the whole message expected, and one loop runs every
 * row. For Invalid the site chooses the message's prefix; the other kinds are run at Site::Other,
 * where one such as KeyError brings a prefix of its own.
 */
#include "arrow_error/arrow_error.h"

#include <arrow/status.h>
#include <gtest/gtest.h>

namespace quillmarsh::arrow_error {
namespace {

using kernel_error::Error;
using kernel_error::ErrorCode;

TEST(ArrowErrorTest, EveryStatusKindAndSite) {
  struct Case {
    arrow::Status status;
    Site site;
    ErrorCode code;
    std::string message;
  };
  // Two kinds do not become Internal: NotImplemented gives InvalidArgument and CapacityError gives
  // DataLoss, both with the status's text unchanged.
  const Case cases[] = {
      {arrow::Status::NotImplemented("nope"), Site::Other, ErrorCode::InvalidArgument, "nope"},
      {arrow::Status::Invalid("bad"), Site::Ipc, ErrorCode::Internal, "IPC error: bad"},
      {arrow::Status::Invalid("bad"), Site::Cast, ErrorCode::Internal, "cast error: bad"},
      {arrow::Status::Invalid("bad"), Site::Compute, ErrorCode::Internal, "compute error: bad"},
      {arrow::Status::Invalid("bad"), Site::Schema, ErrorCode::Internal, "schema error: bad"},
      {arrow::Status::Invalid("bad"), Site::CData, ErrorCode::Internal, "C Data interface error: bad"},
      {arrow::Status::Invalid("bad"), Site::Other, ErrorCode::Internal, "bad"},
      {arrow::Status::TypeError("t"), Site::Other, ErrorCode::Internal, "cast error: t"},
      {arrow::Status::KeyError("k"), Site::Other, ErrorCode::Internal, "schema error: k"},
      {arrow::Status::IndexError("i"), Site::Other, ErrorCode::Internal, "compute error: i"},
      {arrow::Status::ExecutionError("x"), Site::Other, ErrorCode::Internal, "compute error: x"},
      {arrow::Status::SerializationError("s"), Site::Other, ErrorCode::Internal, "IPC error: s"},
      {arrow::Status::IOError("disk"), Site::Other, ErrorCode::Internal, "I/O error: disk"},
      {arrow::Status::OutOfMemory("oom"), Site::Other, ErrorCode::Internal, "memory error: oom"},
      {arrow::Status::CapacityError("offset overflowed at size 7"), Site::Other, ErrorCode::DataLoss,
       "offset overflowed at size 7"},
      {arrow::Status::UnknownError("u"), Site::Other, ErrorCode::Internal, "u"},
      {arrow::Status::Cancelled("c"), Site::Other, ErrorCode::Internal, "c"},
  };
  for (const auto& c : cases) {
    const Error e = from_status(c.status, c.site);
    EXPECT_EQ(e.code, c.code) << c.status.ToString();
    // The six Invalid rows print the same status text, so a failure among them is told apart by
    // the expected message.
    EXPECT_EQ(e.message, c.message) << c.status.ToString();
    // No row is retryable, not even IOError or OutOfMemory.
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(e.sql_state || e.error_code || e.http_status);
  }
}

}  // namespace
}  // namespace quillmarsh::arrow_error
