/*
 * Tests the crash-dump handler by forking a child that installs it and then causes one chosen
 * fault: a null write, an abort, a trap, a raised signal, or a stack overflow on the main thread
 * or on one of several kinds of worker thread. The parent checks the child's wait status and reads
 * the crash.dmp file the child left in its working directory. crash picks and causes the fault,
 * crashChild forks and prepares the child before calling it, and the tests read the dump only
 * after waitpid has returned. Each test gets its own temporary directory, named from the process
 * id and test name, and removes it in TearDown.
 */
#include "shell/crash_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

#include "base/task_thread.h"
#include "base/utils.h"
#include "media/device/media_global.h"
#include "media/device/pulse_main_loop.h"
#include "support/pulse_server.h"

namespace fs = std::filesystem;

namespace {

// One value per way of dying; the overflow values differ only in whose thread's stack runs out.
enum class Fault {
    NullWrite,
    Abort,
    Trap,
    RaiseFpe,
    RaiseBus,
    StackOverflow,
    // The same overflow on threads the client starts.
    TaskThreadOverflow,
    NamedThreadOverflow,
    // ... and on the threads of the libraries they use.
    DeviceThreadOverflow,
    PulseLoopOverflow,
};

// signal is both the signal the child must die by and the number the dump must name.
struct CrashCase {
    const char* name;
    Fault fault;
    int signal;
};

// Being volatile, this flag is read on every call and cannot be folded to a constant, so recurse
// cannot be optimised into something that never overflows.
volatile bool g_keepRecursing = true;
// The sound server of the crashing child's PulseAudio connection.
std::string g_soundServer;

// Deep recursion that the compiler cannot turn into a loop.
int recurse(int depth) {
    // Each frame holds 4 KiB, so the stack is exhausted after relatively few calls; volatile keeps
    // the array from being dropped.
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (!g_keepRecursing) {
        return pad[0];
    }
    // The caller's pad[0] is added after the callee returns, so every frame stays live until the
    // overflow.
    return recurse(depth + 1) + pad[0];
}

// Each case either dies by a signal or parks the calling thread in pause() until another thread's
// fault ends the process.
[[noreturn]] void crash(Fault fault) {
    switch (fault) {
        case Fault::NullWrite: {
            // The volatile pointer keeps the write from being removed, so the fault address is 0,
            // which NullWriteNamesSignalAndFaultAddressZero checks.
            volatile int* p = nullptr;
            *p = 1;
            break;
        }
        case Fault::Abort:
            std::abort();
        case Fault::Trap:
            __builtin_trap();
        case Fault::RaiseFpe:
            ::raise(SIGFPE);
            break;
        case Fault::RaiseBus:
            ::raise(SIGBUS);
            break;
        case Fault::StackOverflow:
            recurse(0);
            break;
        case Fault::TaskThreadOverflow: {
            // A worker such as "api_thread", with the recursion as its task.
            auto* worker = new TaskThread;
            worker->post([] { recurse(0); });
            // The overflow happens on another thread, but the fatal signal still ends the whole
            // process.
            for (;;) {
                ::pause();
            }
        }
        case Fault::NamedThreadOverflow: {
            // A thread of its own that names itself, as the voice engine's do.
            std::thread([] {
                setThreadName("player_scheduler");
                recurse(0);
            }).detach();
            for (;;) {
                ::pause();
            }
        }
        case Fault::DeviceThreadOverflow: {
            // The audio context's device thread (WebRTC's), with no sound
            // server behind it.
            ::setenv("PULSE_SERVER", "unix:/nonexistent/ptt-crash-test", 1);
            MediaGlobal* global = MediaGlobal::instance();
            // BlockingCall runs the lambda on the device thread and waits, so the overflow happens
            // there and not here.
            global->device_thread()->BlockingCall([] { recurse(0); });
            break;
        }
        case Fault::PulseLoopOverflow: {
            // A libpulse callback on the main loop's thread.
            auto* loop = new PulseMainLoop(g_soundServer);
            // Exit code 95 tells a failure to reach the test sound server apart from a crash; the
            // parent prints it as the exit status.
            if (!loop->start() || !loop->connect()) {
                ::_exit(95);
            }
            {
                // The lock is held only while the request is issued; the callback runs later on
                // the loop's own thread.
                PulseMainLoop::Lock lock(*loop);
                // Dropping the operation reference does not cancel the request, so the server-info
                // callback still runs and recurses.
                pa_operation_unref(pa_context_get_server_info(
                    loop->contextLocked(),
                    [](pa_context*, const pa_server_info*, void*) { recurse(0); }, nullptr));
            }
            for (;;) {
                ::pause();
            }
        }
    }
    ::_exit(99);  // not reached when the signal ends the process
}

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.name;
}

// If the file is missing, nothing is read and the result is empty, so the later find() checks fail
// and print the empty dump.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrashDumpTest : public ::testing::Test {
protected:
    // Parameterised test names contain '/' (for example "WritesDumpThenDiesBySameSignal/Abort"),
    // which would otherwise add a path level.
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir_ = fs::temp_directory_path() /
               ("crash_dump_test_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs fault in a child whose current directory is dir; returns the wait status.
    int crashChild(Fault fault, const fs::path& dir, bool removeDirFirst = false) {
        // Forking confines the crash to the child; the parent survives to inspect the result.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_DUMPABLE, 0);  // no core file from the default action
            // The handler writes crash.dmp relative to the current directory, which is why the
            // tests read dir/crash.dmp. Exit codes 98, 97 and 96 mark which setup step failed.
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(98);
            }
            // Removing the directory after chdir leaves the child in a deleted directory, where no
            // dump file can be created.
            if (removeDirFirst && ::rmdir(dir.c_str()) != 0) {
                ::_exit(97);
            }
            if (!ptt::installCrashDumpHandler()) {
                ::_exit(96);
            }
            crash(fault);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    fs::path dir_;
};

class CrashDumpSignalTest : public CrashDumpTest,
                            public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashDumpSignalTest, WritesDumpThenDiesBySameSignal) {
    const CrashCase& c = GetParam();
    // The sound server exists only for the PulseLoopOverflow case and lives until the test ends,
    // after the child has been reaped.
    std::unique_ptr<PulseServer> sound;
    if (c.fault == Fault::PulseLoopOverflow) {
        sound = std::make_unique<PulseServer>();
        ASSERT_TRUE(sound->running());
        // Set before the fork, so the child inherits the address.
        g_soundServer = sound->address();
    }
    int status = crashChild(c.fault, dir_);

    // A child that exits instead of dying shows its 95–99 setup code here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    std::string dump = readFile(dir_ / "crash.dmp");
    // The number must be followed by " (", i.e. by the signal's name.
    EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump;
    EXPECT_NE(dump.find("fault address: 0x"), std::string::npos) << dump;
    std::size_t bt = dump.find("backtrace:\n");
    ASSERT_NE(bt, std::string::npos) << dump;
    // The header "backtrace:\n" is 11 characters, so size > bt + 12 requires at least two
    // characters after it.
    EXPECT_GT(dump.size(), bt + 12) << "no frames after the backtrace header";
}

INSTANTIATE_TEST_SUITE_P(
    FatalSignals, CrashDumpSignalTest,
    ::testing::Values(CrashCase{"NullWrite", Fault::NullWrite, SIGSEGV},
                      CrashCase{"Abort", Fault::Abort, SIGABRT},
                      CrashCase{"Trap", Fault::Trap, SIGILL},
                      CrashCase{"Fpe", Fault::RaiseFpe, SIGFPE},
                      CrashCase{"Bus", Fault::RaiseBus, SIGBUS},
                      CrashCase{"StackOverflow", Fault::StackOverflow, SIGSEGV},
                      CrashCase{"TaskThreadOverflow", Fault::TaskThreadOverflow, SIGSEGV},
                      CrashCase{"NamedThreadOverflow", Fault::NamedThreadOverflow, SIGSEGV},
                      CrashCase{"DeviceThreadOverflow", Fault::DeviceThreadOverflow, SIGSEGV},
                      CrashCase{"PulseLoopOverflow", Fault::PulseLoopOverflow, SIGSEGV}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

TEST_F(CrashDumpTest, NullWriteNamesSignalAndFaultAddressZero) {
    int status = crashChild(Fault::NullWrite, dir_);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string dump = readFile(dir_ / "crash.dmp");
    // On Linux, 11 is SIGSEGV's number.
    EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("fault address: 0x0\n"), std::string::npos) << dump;
}

// The old file holds 10000 lines of 17 bytes, about 170 kB, far longer than a fresh dump, so any
// failure to truncate would leave old text behind.
TEST_F(CrashDumpTest, OverwritesAnEarlierDump) {
    {
        std::ofstream old(dir_ / "crash.dmp");
        for (int i = 0; i < 10000; ++i) {
            old << "OLD-DUMP-CONTENT\n";
        }
    }
    int status = crashChild(Fault::Abort, dir_);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string dump = readFile(dir_ / "crash.dmp");
    EXPECT_EQ(dump.find("OLD-DUMP-CONTENT"), std::string::npos) << "old contents left in the dump";
    // rfind with position 0 checks that the dump begins with the signal line.
    EXPECT_EQ(dump.rfind("signal: 6 (SIGABRT)", 0), 0u) << dump;
}

// The dump cannot be written here, yet the child must still die by the original signal rather than
// hang or exit.
TEST_F(CrashDumpTest, UnwritableDirectoryStillEndsBySignal) {
    fs::path gone = dir_ / "gone";
    fs::create_directories(gone);
    int status = crashChild(Fault::NullWrite, gone, /*removeDirFirst=*/true);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
