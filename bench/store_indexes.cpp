/*
 * Forwards each call to the value index inside the store handle, or to the library's own page
 * arithmetic, and keeps no state itself.
 */
#include "store_indexes.hpp"

#include "handle.hpp"
#include "value_index.hpp"

namespace qevbench {

void set_indexes(qev_t *store, bool on) { store->vindex.set_enabled(on); }

void wait_indexed(qev_t *store) { store->vindex.wait_idle(); }

IndexFigures index_figures(qev_t *store) {
    // One stats() call supplies all six figures; the copy keeps the internal type out of the
    // header.
    const qev::ValueIndexStats s = store->vindex.stats();
    IndexFigures f;
    f.files = s.files;
    f.file_bytes = s.file_bytes;
    f.runs = s.runs;
    f.run_bytes = s.run_bytes;
    f.run_logs = s.run_logs;
    f.built_logs = s.built_logs;
    return f;
}

// Passing the library's own kRecentWindow keeps this count in step with that constant.
uint64_t sealed_pages(uint64_t nblocks) { return qev::sealed_pages(nblocks, qev::kRecentWindow); }

}  // namespace qevbench
