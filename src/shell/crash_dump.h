#pragma once

namespace ptt {

// Installs the process's fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT). On such a signal the handler writes "crash.dmp" in the current
// directory (signal, code, fault address and a backtrace) and then lets the
// signal's default action end the process. The handler runs on an alternate
// stack, so a stack overflow is reported too. Returns false when the handler
// could not be installed for every signal.
bool installCrashDumpHandler();

}  // namespace ptt
