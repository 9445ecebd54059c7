#pragma once
#include <cstddef>

// A guard for shared mappings of files that another process of the user may shrink (truncate
// the file under a block of shared memory and every later access to its lost pages raises
// SIGBUS, which would end the process). While a mapping is guarded, such a fault does not end
// the process: the guard puts fresh zero-filled private memory over the whole mapping, so that
// the access and every later one go on, and marks the mapping broken. The owner then reads
// nothing but zeros (no valid header) and asks Broken to tell a lost block from a spoilt one.
//
// One SIGBUS handler is installed for the process when the first mapping is guarded; a fault
// outside every guarded mapping goes on to the handler that was there before (or ends the
// process as it would have). A program that installs its own SIGBUS handler later takes the
// guard's place.
namespace pf::ipc {

class MappingGuard {
public:
    // Guards length bytes from start; without a free place (thousands of mappings) the mapping
    // stays unguarded.
    MappingGuard(void* start, std::size_t length);
    // Must go before the mapping is unmapped.
    ~MappingGuard();
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    // True once a fault in the mapping was caught: its contents are lost.
    bool Broken() const;
    bool Guarded() const { return m_slot >= 0; }

private:
    int m_slot = -1;
};

}  // namespace pf::ipc
