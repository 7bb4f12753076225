// Running result readers from a test thread: each operation is driven to
// completion on a runtime, and a reader can be drained whole.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "reader/result_reader.h"
#include "util/runtime/runtime.h"

namespace quillmarsh::testing {

inline boost::asio::awaitable<Result<reader::SchemaPtr>> schema_of(reader::ResultReader* r) {
  co_return co_await r->schema();
}
inline boost::asio::awaitable<Result<reader::BatchPtr>> next_of(reader::ResultReader* r) {
  co_return co_await r->next_batch();
}

inline Result<reader::SchemaPtr> schema_now(util::runtime::Runtime& rt, reader::ResultReader& r) {
  return util::runtime::block_on_in_runtime(rt, schema_of(&r));
}
inline Result<reader::BatchPtr> next_now(util::runtime::Runtime& rt, reader::ResultReader& r) {
  return util::runtime::block_on_in_runtime(rt, next_of(&r));
}

// Every batch up to the end, or the first error.
inline Result<std::vector<reader::BatchPtr>> drain(util::runtime::Runtime& rt, reader::ResultReader& r) {
  std::vector<reader::BatchPtr> out;
  for (;;) {
    auto b = next_now(rt, r);
    if (!b) return std::move(b).error();
    if (!*b) return out;
    out.push_back(std::move(*b));
  }
}

}  // namespace quillmarsh::testing
