// Drawing a series: each column's height is counted in eighths of a row, so
// that a row's character is one of the eight block elements; a non-zero
// count is never drawn as empty.
#include "series_chart.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qevcli {
namespace {

constexpr int kRows = 8;
constexpr int kMinWidth = 24;
constexpr int kMaxWidth = 1000;
const char *const kEighths[9] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

std::string pad_left(const std::string &s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

int terminal_width() {
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char *c = std::getenv("COLUMNS")) {
        char *end = nullptr;
        const long v = std::strtol(c, &end, 10);
        if (end != c && *end == '\0' && v > 0) return static_cast<int>(std::min<long>(v, kMaxWidth));
    }
    return 80;
}

std::string draw_series_chart(const std::vector<SeriesBucket> &buckets, uint64_t every, int width, bool seconds) {
    if (buckets.empty()) return "";
    width = std::clamp(width, kMinWidth, kMaxWidth);
    // Columns: adjacent buckets summed when there are more than fit.  No
    // column holds more than the whole series, so its digits bound the axis
    // labels.
    int64_t all = 0;
    for (const SeriesBucket &b : buckets) all += b.count;
    const size_t label = std::max<size_t>(std::to_string(all).size(), 4);  // the middle's "%.3g" below 100
    const size_t room = static_cast<size_t>(width) - label - 2;            // the label, a space, the axis
    const size_t group = (buckets.size() + room - 1) / room;               // buckets per column
    std::vector<int64_t> columns;
    for (size_t i = 0; i < buckets.size(); i += group) {
        int64_t sum = 0;
        for (size_t k = i; k < std::min(buckets.size(), i + group); k++) sum += buckets[k].count;
        columns.push_back(sum);
    }
    const size_t repeat = std::max<size_t>(1, room / columns.size());  // text columns per column
    int64_t high = 0, low = 0;
    for (const int64_t c : columns) {
        high = std::max(high, c);
        if (c > 0 && (low == 0 || c < low)) low = c;
    }
    const bool log = low > 0 && high / low >= 100;
    const int levels = kRows * 8;
    auto level = [&](int64_t c) {
        if (c <= 0 || high <= 0) return 0;
        const double f = log ? std::log1p(static_cast<double>(c)) / std::log1p(static_cast<double>(high))
                             : static_cast<double>(c) / static_cast<double>(high);
        return std::clamp(static_cast<int>(std::lround(f * levels)), 1, levels);
    };
    // The value at the middle row's foot, for the axis.
    const double mid = log ? std::expm1(std::log1p(static_cast<double>(high)) / 2) : static_cast<double>(high) / 2;
    char middle[32];
    std::snprintf(middle, sizeof middle, mid >= 100 ? "%.0f" : "%.3g", mid);
    const size_t axis = std::max(label, std::strlen(middle));  // the same but for a broken bound
    std::string out;
    for (int r = 0; r < kRows; r++) {
        const int base = (kRows - 1 - r) * 8;
        std::string tick = r == 0 ? std::to_string(high) : r == kRows / 2 - 1 ? std::string(middle) : "";
        out += pad_left(tick, axis) + (tick.empty() ? " │" : " ┤");
        for (const int64_t c : columns) {
            const int fill = std::clamp(level(c) - base, 0, 8);
            for (size_t k = 0; k < repeat; k++) out += kEighths[fill];
        }
        out += '\n';
    }
    const size_t drawn = columns.size() * repeat;
    out += pad_left("0", axis) + " └";
    for (size_t k = 0; k < drawn; k++) out += "─";
    out += '\n';
    // Days and weeks by their date, hours with the hour.
    auto when = [&](int64_t t) {
        const std::string s = time_text(t);
        return every % 86400 == 0 ? s.substr(0, 10) : s.substr(0, 16) + "Z";
    };
    const std::string first = seconds ? when(buckets.front().start) : std::to_string(buckets.front().first);
    const std::string last = seconds ? when(buckets.back().start) : std::to_string(buckets.back().last);
    std::string under(axis + 2, ' ');
    under += first;
    if (drawn > first.size() + last.size())
        under += std::string(drawn - first.size() - last.size(), ' ');
    else
        under += ' ';
    out += under + last + '\n';
    const uint64_t per = every * group;
    const std::string caption =
        "logs per " + width_text(per, seconds) +
        (group > 1 ? " (" + std::to_string(group) + " buckets of " +
                         (seconds ? width_text(every, true) : std::to_string(every)) + " a column)"
                   : "") +
        (seconds
             ? " (UTC), blocks " + std::to_string(buckets.front().first) + " to " + std::to_string(buckets.back().last)
             : "") +
        (log ? ", log scale" : ", linear scale");
    // Word-wrapped in the width, under the plot.
    const size_t indent = axis + 2, line = static_cast<size_t>(width) - indent;
    std::string row;
    for (size_t at = 0; at < caption.size();) {
        size_t end = caption.find(' ', at);
        if (end == std::string::npos) end = caption.size();
        const std::string word = caption.substr(at, end - at);
        if (!row.empty() && row.size() + 1 + word.size() > line) {
            out += std::string(indent, ' ') + row + '\n';
            row.clear();
        }
        row += (row.empty() ? "" : " ") + word;
        at = end + 1;
    }
    out += std::string(indent, ' ') + row + '\n';
    return out;
}

}  // namespace qevcli
