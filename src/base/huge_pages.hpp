// Advice that a large buffer be backed by huge pages, for buffers that are filled once from end to end.
#pragma once

#include <cstddef>

namespace base {

// Asks the kernel to back the whole pages inside [data, data + size) with huge pages where it can. Buffers below
// a few MiB are left alone. Only advice: nothing changes for the caller, whatever the kernel does with it.
void advise_huge_pages(void* data, size_t size);

}  // namespace base

#include <memory>

namespace base {

// Faults in the whole pages inside [data, data + size) ready for writing, on up to `threads` detached threads
// that run beside the caller; no byte changes, so the caller may fill the buffer meanwhile. `keep` is held until
// they are done. Should the memory be freed meanwhile, whatever is mapped there gets faulted in instead, and still
// no byte changes. Buffers below a few MiB are left alone.
void populate_in_background(std::shared_ptr<const void> keep, void* data, size_t size, unsigned threads);

}  // namespace base
