// Async<T>: a coroutine that finishes with a Result<T>, the shape of every
// asynchronous operation of the library. Its own header, so that Asio comes
// only into the translation units that run coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kernel_error/result.h"

namespace quillmarsh {

template <typename T>
using Async = boost::asio::awaitable<Result<T>>;

}  // namespace quillmarsh
