// The lines that a native code object can report, and where each sits in its line table.
// The interpreter finds a frame's line by walking the table from its start up to the
// frame's last instruction, so the lines listed first (those at which tracebacks are made
// most often) are the cheapest to report.
#pragma once

#include <initializer_list>

#include "celltext/core/owned_ref.hpp"

namespace celltext {

// A line with its instruction offset in a table, worked out when the table is a constant.
struct frame_line {
    int line;
    int offset;
};

class line_table {
  public:
    static constexpr int MAX_LINES = 32;
    static constexpr int MAX_SPAN = 64;

    // `first_line` is the code's first line; `lines` are the other lines it reports, all
    // within MAX_SPAN lines after it, most frequent first. Lines outside the span, repeated,
    // or beyond the capacity are reported as the first line.
    constexpr line_table(int first_line, std::initializer_list<int> lines) noexcept
        : first_line_(first_line) {
        for (int line : lines) {
            const int k = line - first_line;
            if (count_ == MAX_LINES || k <= 0 || k >= MAX_SPAN || slot_[k] != 0) continue;
            lines_[count_++] = line;
            slot_[k] = static_cast<unsigned char>(count_);
        }
    }

    constexpr int first_line() const noexcept { return first_line_; }
    // The instruction offset at which a frame reports `line`; a line that is not listed
    // is reported as the first line.
    constexpr int offset(int line) const noexcept {
        const int k = line - first_line_;
        return (k > 0 && k < MAX_SPAN) ? 2 * slot_[k] : 0;
    }
    constexpr frame_line at(int line) const noexcept { return {line, offset(line)}; }
    // The line that a frame set to `line` reports: `line` itself when it is listed.
    constexpr int reported_line(int line) const noexcept {
        return offset(line) != 0 ? line : first_line_;
    }
    // The table in the form of a code object's co_lnotab, or empty with an exception set.
    owned_ref encode() const noexcept;

  private:
    int first_line_;
    int count_ = 0;
    int lines_[MAX_LINES] = {};
    unsigned char slot_[MAX_SPAN] = {};  // for line first_line + k: its position + 1, or 0
};

}  // namespace celltext
