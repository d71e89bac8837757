// Blocking work of the storage code, moved off a loop coroutine's thread.
#pragma once

#include <type_traits>
#include <utility>

#include "ar_io.h"

namespace quillon {

// Runs blocking work in the job pool of the object's owner thread when the
// caller is a loop coroutine, in place otherwise.  fn returns 0, a count or
// -errno (errno does not survive the hop between threads).
template <class F>
int run_blocking(vrx_thread *owner, F &&fn)
{
    auto trampoline = [](void *arg) -> int { return (*static_cast<std::remove_reference_t<F> *>(arg))(); };
    return vrx_co_filejob(owner ? owner->pool : nullptr, trampoline, &fn);
}

}  // namespace quillon
