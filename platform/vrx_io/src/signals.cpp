// Signals: taken through the loop's signalfd, handled in coroutines; fatal
// ones print their number and take the default action.
#include "scheduler.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace vrx_rt;

namespace {

struct SignalCall {
    vrx_signal_handler_t fn;
    void *arg;
    int signo;
};

void run_signal_handler(void *arg)
{
    auto *c = static_cast<SignalCall *>(arg);
    SignalCall call = *c;
    delete c;
    vrx_co_set_name_fixed("signal handler");
    call.fn(call.arg, call.signo);
}

}  // namespace

namespace vrx_rt {

void dispatch_signals(Loop *L)
{
    for (;;) {
        signalfd_siginfo si;
        ssize_t n = read(L->sigfd, &si, sizeof si);
        if (n != ssize_t(sizeof si))
            return;
        std::vector<SignalCall> calls;
        {
            std::lock_guard<std::mutex> lk(L->mu);
            for (auto &h : L->handlers)
                if (sigismember(&h.set, int(si.ssi_signo)) == 1)
                    calls.push_back({h.fn, h.arg, int(si.ssi_signo)});
        }
        for (auto &c : calls)
            spawn(L, nullptr, run_signal_handler, new SignalCall(c), true);
    }
}

}  // namespace vrx_rt

extern "C" int vrx_signal_block(const sigset_t *set)
{
    if (!set)
        return -VRX_EINVAL;
    int r = pthread_sigmask(SIG_BLOCK, set, nullptr);
    return r ? -vrx_errno_to_err(r) : 0;
}

extern "C" int vrx_signal_add_handler(vrx_process *p, const sigset_t *set, vrx_signal_handler_t handler, void *arg)
{
    if (!p || !p->impl || !set || !handler)
        return -VRX_EINVAL;
    auto *L = static_cast<Loop *>(p->impl);
    vrx_signal_block(set);  // else the default action could still hit this thread
    int rc = 0;
    Sleep how = Sleep::Awake;
    {
        std::lock_guard<std::mutex> lk(L->mu);
        L->handlers.push_back({*set, handler, arg});
        for (int s = 1; s < NSIG; s++)
            if (sigismember(set, s) == 1)
                sigaddset(&L->sigmask, s);
        if (signalfd(L->sigfd, &L->sigmask, SFD_CLOEXEC | SFD_NONBLOCK) < 0)
            rc = -vrx_errno_to_err(errno);
        // A loop asleep on its futex watches no signal: it goes round and
        // sleeps in epoll_wait, which sees the signalfd.
        if (L->sleeping == Sleep::Futex)
            how = take_sleeper(L);
    }
    wake_sleeper(L, how);
    return rc;
}

#ifndef VRX_ASAN
namespace {

void fatal_signal(int signo)
{
    char msg[64];
    int n = snprintf(msg, sizeof msg, "fatal signal %d\n", signo);
    ssize_t r = write(2, msg, size_t(n));
    (void)r;
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace
#endif

extern "C" int vrx_signal_set_fatal_handlers(void)
{
#ifdef VRX_ASAN
    // The sanitizer's own reports are more useful than ours.
    return 0;
#else
    struct sigaction sa {};
    sa.sa_handler = fatal_signal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(s, &sa, nullptr);
    return 0;
#endif
}
