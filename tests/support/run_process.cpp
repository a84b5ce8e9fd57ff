/*
 * Starts a program as a child, waits for it to end and reports the end as one number, which is
 * -1000 when no child could be created. run_process leaves the child the test's own streams,
 * run_captured points them at files in one shared temporary folder and reads those back after the
 * wait, and run_on_terminal empties a pseudo-terminal before it waits. Windows gets the arguments
 * as one quoted command line, POSIX as a vector for execv. A forked child that fails to become the
 * new program leaves through _exit, so it does not go on running the test's code.
 */
#include "support/run_process.h"

#include <atomic>

#include "support/temp_dir.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <cerrno>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace test {

#ifdef _WIN32

std::wstring quote_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

int run_process(const std::filesystem::path& program, const std::vector<std::wstring>& args,
                const process_options& options) {
  std::wstring command = quote_argument(program.native());
  for (const auto& a : args) command += L" " + quote_argument(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // An empty folder is passed as null below, which makes the child inherit the test's current one.
  const std::wstring dir = options.working_dir.native();
  // Under wine a process start has been seen to fail once in a long while on a loaded machine;
  // a second attempt is cheap and keeps such a hiccup from reading as the program's failure.
  bool started = false;
  // CreateProcessW may write into the command line, so it is given the string's own buffer. The
  // loop stops at the first success and gives up after three failures.
  for (int attempt = 0; attempt < 3 && !started; ++attempt)
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             dir.empty() ? nullptr : dir.c_str(), &startup, &info);
  if (!started) return -1000;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

#else

int run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                const process_options& options) {
  // argv_text owns the characters that argv points to, so it must be complete before the first
  // pointer is taken: a later insertion could move the strings. Both are built before fork, which
  // leaves the child nothing to allocate.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) return -1000;
  if (child == 0) {
    // The folder changes before execv, so a relative program path is looked up from working_dir.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(127);
    if (options.file_size_limit) {
      // SIGXFSZ keeps its default action: the tools themselves must ignore it, so that a write
      // past the limit fails with EFBIG rather than killing them.
      ::signal(SIGXFSZ, SIG_DFL);
      // The limit survives execv. With the hard limit as low as the soft one, an unprivileged
      // program cannot raise it again.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs; only that error is worth another
  // try.
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

#endif

namespace {

#ifdef _WIN32
// Undoes what arg does: going through u8string makes the path read the bytes as UTF-8 rather than
// in the system's narrow encoding.
std::wstring wide(const std::string& utf8) {
  const fs::path p(std::u8string(utf8.begin(), utf8.end()));
  return p.native();
}
#endif

}  // namespace

std::string arg(const fs::path& p) {
#ifdef _WIN32
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return p.native();
#endif
}

captured run_captured(const fs::path& program, const std::vector<std::string>& args, const fs::path& input,
                      bool discard_output) {
  // Made by the first call and shared by the later ones, so the files stay until the process
  // exits. The counter keeps overlapping calls apart: one writes out0 and err0, the next out1 and
  // err1.
  static temp_dir capture;
  static std::atomic<int> calls = 0;
  const int call = calls++;
  const fs::path out_path = capture / ("out" + std::to_string(call));
  const fs::path err_path = capture / ("err" + std::to_string(call));
  captured r;
#ifdef _WIN32
  std::wstring command = quote_argument(program.native());
  for (const auto& a : args) command += L" " + quote_argument(wide(a));
  // The child can use the three handles only if they are marked inheritable here and
  // CreateProcessW is told to pass handles on.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(discard_output ? L"NUL" : out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           discard_output ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileW(input.empty() ? L"NUL" : input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    r.status = static_cast<int>(code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(in);
#else
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = discard_output ? open("/dev/null", O_WRONLY) : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 stands for a stream that could not be opened, 127 for a failed execv; a program may also
    // return either number itself.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 also fills in the resource usage of this one child. After a failed fork the loop is
  // skipped and r.status keeps its -1000.
  while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (pid > 0 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // Linux counts ru_maxrss in units of 1024 bytes: 2048 becomes 2097152.
  r.peak_memory = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
#endif
  // Discarded output leaves no file behind, and read_file throws when it cannot open one.
  if (!discard_output) r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

#ifndef _WIN32
// The terminal is read until the child's side closes, and only then is the child waited for. The
// other order could block for ever, with the child stuck on a full terminal buffer and the test
// stuck on the child.
std::string run_on_terminal(const fs::path& program, const std::vector<std::string>& args, int& status,
                            unsigned short columns) {
  int master = -1;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 40;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string seen;
  status = -1000;
  if (pid < 0) return seen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the child has gone and the terminal is closed
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000;
  close(master);
  return seen;
}
#endif

}  // namespace test
