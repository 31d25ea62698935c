#include "celltext/core/line_table.hpp"

namespace celltext {

line_table::line_table(int first_line, std::initializer_list<int> lines) noexcept
    : first_line_(first_line) {
    for (int line : lines) {
        const int k = line - first_line;
        // Lines outside the span, repeated, or beyond the capacity are reported as the
        // first line; the tables in this extension are written within these limits.
        if (count_ == MAX_LINES || k <= 0 || k >= MAX_SPAN || slot_[k] != 0) continue;
        lines_[count_++] = line;
        slot_[k] = static_cast<unsigned char>(count_);
    }
}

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
