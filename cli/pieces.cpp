#include "cli/pieces.h"

namespace cli {

ult::object_pool<piece_buffer>::loan borrow_piece() {
  static ult::object_pool<piece_buffer> pieces;
  return pieces.borrow();
}

}  // namespace cli
