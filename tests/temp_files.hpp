// Temporary directories, and the files in them read and written as another
// process would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace qevtest {

// A fresh directory under $TMPDIR (default /tmp), removed with everything in
// it when the object goes away.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qevtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A directory of that name in it, made when missing.
    std::string sub(const std::string &name) const {
        const std::string p = file(name);
        ::mkdir(p.c_str(), 0700);
        return p;
    }

private:
    std::string path_;
};

inline bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline int64_t file_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Reads `len` bytes at `offset` of a file (what another process would see).
inline std::vector<uint8_t> read_bytes(const std::string &path, uint64_t offset, uint64_t len) {
    std::vector<uint8_t> out(len);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = ::pread(fd, out.data(), len, static_cast<off_t>(offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(len)) return {};
    return out;
}

inline uint64_t read_u64(const std::string &path, uint64_t offset) {
    std::vector<uint8_t> b = read_bytes(path, offset, 8);
    uint64_t v = 0;
    if (b.size() == 8) std::memcpy(&v, b.data(), 8);
    return v;
}

// The canonical path of a directory (what the store keeps).
inline std::string real(const std::string &path) {
    char buf[PATH_MAX + 1];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace qevtest
