#include "celltext/core/interpreter/threads.hpp"

#include <pthread.h>

#include <algorithm>

// glibc 2.34 moved the pthread functions into libc under new symbol versions; binding to
// the versions of the x86-64 baseline, which every glibc still provides (in libpthread,
// which the interpreter links, before 2.34), keeps the extension loadable on systems with
// an older C library, as the wheels' platform tag promises.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace celltext::interpreter {

namespace {

// Between two levels a release build uses about 1 KiB of C stack and the sanitizer build
// about 9 KiB, more where the call goes through Python code and type slots: the margin
// holds many such levels. A small thread stack (threading.stack_size) gets a quarter of
// itself, so that it still runs some levels before it is refused.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t MARGIN = size_t{1024} * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t MARGIN = size_t{1024} * 1024;
#else
constexpr size_t MARGIN = size_t{256} * 1024;
#endif
#else
constexpr size_t MARGIN = size_t{256} * 1024;
#endif

}  // namespace

c_stack_bounds find_c_stack_bounds() noexcept {
    c_stack_bounds unknown{1, 0};
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return unknown;
    void* low = nullptr;
    size_t size = 0;
    const int failed = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (failed != 0 || low == nullptr) return unknown;
    // The stack grows down, from low + size towards low.
    return {reinterpret_cast<uintptr_t>(low), std::min(MARGIN, size / 4)};
}

}  // namespace celltext::interpreter
