// Spreading one piece of CPU work (say, decoding one large block) over more
// threads than the one that has it: the work is cut into independent pieces,
// the calling thread runs pieces itself, and a few helper tasks handed to
// another place (a pool, an event loop) take pieces too while they last.
//
// The caller never waits for a helper that has not started: a helper that
// starts after the last piece was taken returns at once, and one that never
// runs costs nothing but its task object. So a busy or stopped place only
// makes the work slower, never stuck.
#pragma once

#include <cstddef>
#include <functional>

namespace quillmarsh::util {

struct FanOut {
  // Hands a task to the place that should run it, to run once (or to be
  // dropped unrun). Empty: everything runs on the calling thread.
  std::function<void(std::function<void()>)> post;
  // Helper tasks one call posts at most.
  size_t helpers = 0;

  bool parallel() const noexcept { return post && helpers > 0; }
};

// Runs piece(0) .. piece(n - 1), each exactly once, on the calling thread and
// on up to `fan_out.helpers` posted helpers (never more than n - 1 of them),
// and returns when all have run. Pieces must be independent of one another.
// The first exception a piece throws is thrown here once every piece that
// started has ended; pieces not yet started then do not run.
void run_pieces(const FanOut& fan_out, size_t n, const std::function<void(size_t)>& piece);

}  // namespace quillmarsh::util
