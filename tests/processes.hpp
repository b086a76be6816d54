// Programs run in the background, their exit statuses, and the port a
// server among them names in its output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace qevtest {

// The port a server started on port 0 names in its output ("Listening on
// 127.0.0.1:8545", as anvil writes it); 0 while no such line is there.  The
// server holds the port from its own bind on, so no other program can take
// it in between, as it could a port probed free and closed again.
inline int listening_port(const std::string &output) {
    const std::string mark = "Listening on 127.0.0.1:";
    const size_t at = output.find(mark);
    if (at == std::string::npos) return 0;
    int port = 0;
    for (size_t i = at + mark.size(); i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])); i++)
        port = port * 10 + (output[i] - '0');
    return port <= 65535 ? port : 0;
}

// The exit status of a wait status, or 128 + the signal that ended it.
inline int exit_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

inline std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A program running in the background, standard input from /dev/null and
// its output in two files; killed (SIGKILL) if still running at the end.
class Background {
public:
    Background(const std::string &program, const std::vector<std::string> &args, const std::string &out_path,
               const std::string &err_path) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char *> argv = argv_of(program, args);
        std::fflush(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Started and not yet seen to end.
    bool running() const { return pid_ > 0; }
    // The process id while running, else -1.
    pid_t pid() const { return pid_; }
    bool signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }
    // Waits for the end; the exit status (see exit_status), or -1 while it
    // still runs after `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
        if (pid_ <= 0) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int wstatus = 0;
            pid_t got = waitpid(pid_, &wstatus, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                status_ = exit_status(wstatus);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace qevtest
