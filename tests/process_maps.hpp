// What /proc tells of this process: its mappings, the part of them locked in
// RAM, and its open descriptors.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "line_capture.hpp"

namespace qevtest {

// Kibibytes of the mapping of `path` that are locked in RAM, summed over its
// mappings; -1 when the file is not mapped.
inline long locked_kib(const std::string &path) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool in_map = false, found = false;
    long total = 0;
    while (std::getline(in, line)) {
        // Header lines start with an address range "start-end perms ...".
        size_t dash = line.find('-');
        bool header = dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
                      std::isxdigit(static_cast<unsigned char>(line[0]));
        if (header) {
            in_map = ends_with(line, " " + path) || ends_with(line, " " + path + " (deleted)");
            found = found || in_map;
            continue;
        }
        if (in_map && line.rfind("Locked:", 0) == 0) total += std::strtol(line.c_str() + 7, nullptr, 10);
    }
    return found ? total : -1;
}

// Number of mappings of `path` in the process.
inline int mapping_count(const std::string &path) {
    std::ifstream in("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (ends_with(line, " " + path)) n++;
    return n;
}

// Number of open descriptors of the process.
inline int open_fd_count() {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

}  // namespace qevtest
