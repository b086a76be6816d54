// The library's diagnostic lines: received through qev_set_log, and taken
// apart into kind, source place, function and message.
#pragma once

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logsvandrel.h"

namespace qevtest {

// Receives the library's lines (of the levels asked for) while it lives and
// gives them back to the standard streams when it goes away.  Lines may come
// from any thread; lines() may be read meanwhile.
class LogLines {
public:
    struct Line {
        int level;
        std::string text;
    };
    explicit LogLines(int levels = QEV_LOG_ALL) { qev_set_log(&LogLines::take, this, levels); }
    ~LogLines() { qev_set_log(nullptr, nullptr, QEV_LOG_ALL); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // The texts of the lines of one level, in order.
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (const Line &l : lines())
            if (l.level == level) out.push_back(l.text);
        return out;
    }

private:
    static void take(int level, const char *line, void *data) {
        auto *self = static_cast<LogLines *>(data);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->lines_.push_back({level, line});
    }
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

// One diagnostic line taken apart: "KIND [file:line -> func]:\tmessage".
struct DiagLine {
    bool ok = false;
    std::string kind, file, func, message;
    int line = 0;
};

inline DiagLine parse_line(const std::string &text) {
    DiagLine d;
    size_t sp = text.find(" [");
    if (sp == std::string::npos) return d;
    d.kind = text.substr(0, sp);
    if (d.kind != "ERR" && d.kind != "INFO") return d;
    size_t arrow = text.find(" -> ", sp);
    size_t close = text.find("]:\t", sp);
    if (arrow == std::string::npos || close == std::string::npos || arrow > close) return d;
    std::string where = text.substr(sp + 2, arrow - sp - 2);  // file:line
    size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon + 1 == where.size()) return d;
    for (size_t i = colon + 1; i < where.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(where[i]))) return d;
    d.file = where.substr(0, colon);
    d.line = std::stoi(where.substr(colon + 1));
    d.func = text.substr(arrow + 4, close - arrow - 4);
    if (d.func.empty()) return d;
    for (char c : d.func)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return d;
    d.message = text.substr(close + 3);
    d.ok = true;
    return d;
}

// "label: <text of err>\n", as perror writes it.
inline std::string perror_text(const char *label, int err) {
    return std::string(label) + ": " + std::strerror(err) + "\n";
}

}  // namespace qevtest
