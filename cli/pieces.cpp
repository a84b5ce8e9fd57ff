#include "cli/pieces.h"

#include <mutex>
#include <vector>

namespace cli {
namespace {

// The idle buffers. A loan lasts a whole entry, so one lock per loan costs nothing worth
// avoiding; as many are kept as were ever out at once (one per thread of a command).
struct idle_pieces {
  std::mutex lock;
  std::vector<std::unique_ptr<piece_buffer>> buffers;
};

// Never destroyed: a loan may end on a thread that outlives the static objects' destruction.
idle_pieces& idle() {
  static idle_pieces* const pieces = new idle_pieces;
  return *pieces;
}

}  // namespace

piece_loan::~piece_loan() {
  if (!buffer_) return;
  idle_pieces& pieces = idle();
  const std::lock_guard hold(pieces.lock);
  pieces.buffers.push_back(std::move(buffer_));
}

piece_loan borrow_piece() {
  idle_pieces& pieces = idle();
  {
    const std::lock_guard hold(pieces.lock);
    if (!pieces.buffers.empty()) {
      piece_loan loan(std::move(pieces.buffers.back()));
      pieces.buffers.pop_back();
      return loan;
    }
  }
  return piece_loan(std::make_unique<piece_buffer>());
}

}  // namespace cli
