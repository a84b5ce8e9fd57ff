#pragma once

#include <cstddef>
#include <memory>

namespace cli {

// Entries are restored and written a piece at a time, through buffers of this size that the
// commands' threads borrow for one entry and give back.
inline constexpr std::size_t piece_size = std::size_t{1} << 20;

struct piece_buffer {
  std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(piece_size);
};

// A borrowed buffer, given back when the loan ends.
class piece_loan {
 public:
  explicit piece_loan(std::unique_ptr<piece_buffer> buffer) : buffer_(std::move(buffer)) {}
  piece_loan(piece_loan&&) = default;
  piece_loan& operator=(const piece_loan&) = delete;
  ~piece_loan();

  piece_buffer& operator*() const { return *buffer_; }
  piece_buffer* operator->() const { return buffer_.get(); }

 private:
  std::unique_ptr<piece_buffer> buffer_;
};

piece_loan borrow_piece();

}  // namespace cli
