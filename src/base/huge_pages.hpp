// Advice that a large buffer be backed by huge pages, for buffers that are filled once from end to end.
#pragma once

#include <cstddef>

namespace base {

// Asks the kernel to back the whole pages inside [data, data + size) with huge pages where it can. Buffers below
// a few MiB are left alone. Only advice: nothing changes for the caller, whatever the kernel does with it.
void advise_huge_pages(void* data, size_t size);

}  // namespace base
