#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace sonvar {

// While one lives, the leak checker takes what this thread allocates as never leaked. For a
// library call whose own leftovers carry no name a suppression could match; keep the scope to
// that one call, so nothing of ours allocates inside it.
class UnreportedAllocations {
public:
    UnreportedAllocations() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~UnreportedAllocations() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    UnreportedAllocations(const UnreportedAllocations&) = delete;
    UnreportedAllocations& operator=(const UnreportedAllocations&) = delete;
};

}  // namespace sonvar
