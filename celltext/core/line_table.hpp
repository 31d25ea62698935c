// The lines that a native code object can report. Its line table lists them in order, one
// instruction each; a frame reports a line by standing at that line's instruction. The
// interpreter finds a frame's line by walking the table from its start, so the lines
// listed first (those at which tracebacks are made most often) are the cheapest to report.
// How the table is encoded, and what an instruction's offset is, is the interpreter's
// business (interpreter/code_objects.cpp, interpreter/frames.hpp).
#pragma once

#include <initializer_list>

namespace celltext {

// A line with its position in a table, worked out when the table is a constant.
struct frame_line {
    int line;
    int index;  // 0 for the first line, else n for the table's n-th listed line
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
            if (count_ == MAX_LINES || k <= 0 || k >= MAX_SPAN || position_[k] != 0) continue;
            lines_[count_++] = line;
            position_[k] = static_cast<unsigned char>(count_);
        }
    }

    constexpr int first_line() const noexcept { return first_line_; }
    // How many lines are listed after the first.
    constexpr int count() const noexcept { return count_; }
    // The listed line at position n, 1 <= n <= count().
    constexpr int line_at(int n) const noexcept { return lines_[n - 1]; }
    // The position of `line` in the table; a line that is not listed is reported as the
    // first line (position 0).
    constexpr int index(int line) const noexcept {
        const int k = line - first_line_;
        return (k > 0 && k < MAX_SPAN) ? position_[k] : 0;
    }
    constexpr frame_line at(int line) const noexcept { return {line, index(line)}; }
    // The line that a frame set to `line` reports: `line` itself when it is listed.
    constexpr int reported_line(int line) const noexcept {
        return index(line) != 0 ? line : first_line_;
    }

  private:
    int first_line_;
    int count_ = 0;
    int lines_[MAX_LINES] = {};
    unsigned char position_[MAX_SPAN] = {};  // for line first_line + k: its position, or 0
};

}  // namespace celltext
