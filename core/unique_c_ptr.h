// Owning wrappers for C handles: std::unique_ptr with the library's own free function as deleter.
//
//   UniqueCPtr<sqlite3, sqlite3_close_v2> db{raw};
//   UniqueCPtr<char, g_free> text{g_strdup("x")};
#pragma once

#include <memory>

namespace sonvar {

template <auto Free>
struct CDeleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        if (p != nullptr) {
            Free(p);
        }
    }
};

template <typename T, auto Free>
using UniqueCPtr = std::unique_ptr<T, CDeleter<Free>>;

}  // namespace sonvar
