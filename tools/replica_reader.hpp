// A store opened for reading only (qev_open_reader) that follows its
// directory when the files behind it are replaced: a replica's switch to a
// newer copy (DATADIR a link moved to another directory, as
// scripts/replica.sh does) or a state file copied over the old one.  The
// open store keeps counting the copy it mapped, one state of the writer,
// until refresh() finds DATADIR naming other files and a new reader opens
// on them; requests under way keep the store they started with, which is
// closed when the last of them lets it go.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "library_output.hpp"
#include "logsvandrel.h"

namespace qevcli {

class ReplicaReader {
public:
    // Opens DATADIR; false with a line for the user in *why (with the
    // library's last ERR line, which `lib` collects).
    bool open(const std::string &datadir, const LibraryOutput &lib, std::string *why);
    // The store now, for the length of one request.
    std::shared_ptr<qev_t> get() const;
    // Opens DATADIR again when it names other files than the open store's.
    // 1 moved to them, 0 nothing to do, -1 they would not open (a copy
    // still being made, a torn one): the open store stays, *why says why.
    int refresh(const LibraryOutput &lib, std::string *why);
    // Closes the store once no request holds it.
    void close();

private:
    struct Identity {
        std::string real;  // DATADIR's realpath
        dev_t dev = 0;     // state.qev's, 0 0 when there is none
        ino_t ino = 0;
        bool operator==(const Identity &) const = default;
    };
    static bool identity_of(const std::string &datadir, Identity *out);
    static bool open_at(const std::string &datadir, const LibraryOutput &lib, std::shared_ptr<qev_t> *out,
                        std::string *why);

    std::string datadir_;
    Identity identity_;
    mutable std::mutex mu_;
    std::shared_ptr<qev_t> store_;
};

}  // namespace qevcli
