// `qev verify DATADIR`: the whole check of a store (qev_verify): the block
// records against the manifest, the page files, and every value index file
// read whole and checked against the data it was built from.  Each problem
// is one line on stderr; a last line on stdout says how many.  Exit status 0
// when there are none, 1 when there are (or the store cannot be opened).
#include <atomic>
#include <cinttypes>

#include "commands.hpp"
#include "exit_status.hpp"
#include "store.hpp"

namespace qevcli {

int run_verify(const VerifyOptions &o) {
    // The opening's own lines (an index file it refuses) are those the check
    // gives again; they are shown only when the opening fails.
    std::atomic<bool> checking{false};
    LibraryOutput lib;
    Store store;
    const auto show = [&](const LibraryLine &line) {
        if (checking.load()) std::fprintf(stderr, "%s\n", line.raw.c_str());
    };
    // For reading only: the check changes nothing, so it runs beside the
    // store's writer (qev sync, qev serve) and on a disk the user may not write.
    if (!open_store("verify", o.datadir, false, lib, &store, nullptr, show, StoreAccess::kRead)) return kExitFailure;
    checking = true;
    uint64_t problems = 0;
    if (qev_verify(store.get(), &problems) != QEV_OK) {
        std::fprintf(stderr, "qev verify: the check could not run\n");
        return kExitFailure;
    }
    store.close();
    lib.finish();
    if (problems == 0) {
        std::printf("%s: no problems\n", o.datadir.c_str());
        return kExitOk;
    }
    std::printf("%s: %" PRIu64 " problem%s\n", o.datadir.c_str(), problems, problems == 1 ? "" : "s");
    return kExitFailure;
}

}  // namespace qevcli
