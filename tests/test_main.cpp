#include "platform/MainThread.h"
#include "platform/widgets/Application.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs
// in the parent's memory until it executes the program. ThreadSanitizer's
// clone handling then resets its own state as for a separate process, in
// memory the parent shares, and every report after the first child a test
// starts is noise. Started as an ordinary fork, as ThreadSanitizer does with
// vfork itself, the child leaves the parent's state alone.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using TClone = int (*)(int (*)(void*), void*, int, void*, pid_t*, void*, pid_t*);
    static const auto next = reinterpret_cast<TClone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK))
        flags &= ~(CLONE_VM | CLONE_VFORK);
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's own application object, so errors escaping event handlers behave as in the program.
    kelvaro::TApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // As the program ends: no thread is left behind.
    kelvaro::EndMainThreadCalls();
    kelvaro::test::StopTestEngine();
    return result;
}
