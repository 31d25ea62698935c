#include "celltext/core/line_table.hpp"

namespace celltext {

owned_ref line_table::encode() const noexcept {
    // Entry n (from 1) moves two bytes on and to lines_[n - 1]; line steps are signed.
    char bytes[2 * MAX_LINES];
    int previous = first_line_;
    for (int n = 0; n < count_; ++n) {
        bytes[2 * n] = 2;
        bytes[2 * n + 1] = static_cast<char>(static_cast<signed char>(lines_[n] - previous));
        previous = lines_[n];
    }
    return owned_ref::steal(PyBytes_FromStringAndSize(bytes, 2 * count_));
}

}  // namespace celltext
