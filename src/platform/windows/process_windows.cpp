// Windows child processes through CreateProcessW with a pipe on standard output (and
// error), no console window, and an explicit handle list so that nothing but the child's
// standard handles is inherited; a child of its own group is put (suspended until then) in a
// job object that kills on close; detached programs in a new process group that inherit
// nothing. Liveness through OpenProcess.
// Implements: current_environment, ChildProcess, start_detached, process_alive. Needs only
// kernel32.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "platform/process.h"

namespace tavro::platform {

namespace {

std::wstring wide(const std::string& s) {
  // An empty string returns early because the conversion rejects a length of 0. Otherwise the
  // first call only measures and the second fills a string of exactly that size; the length is
  // passed explicitly, so no terminator is counted.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes one argument the way the C runtime splits a command line.
std::wstring quote_arg(const std::wstring& arg) {
  // An argument without blanks or quotes passes unchanged, backslashes included. An empty one goes
  // on to become "", since otherwise it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are held back and counted, because their meaning depends on what follows: they
    // are literal unless the run ends at a quote.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more backslash escapes the quote itself: one
    // backslash and a quote become three backslashes and a quote. Before other characters the run
    // is written as it was.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // A run at the end stands before the closing quote, so it is doubled: `C:\my dir\` becomes
  // `"C:\my dir\\"`. Undoubled, the last backslash would escape the closing quote and the next
  // argument would be drawn into this one.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Reads the calling thread's last error, so it belongs right after the failed call, before another
// API call can replace the code.
std::string last_error(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// The program comes first, as the child's argv[0]. When `application` returns null, CreateProcessW
// also finds the program from this first token, so the quotes around a path with spaces matter
// there too.
std::wstring command_line(const std::filesystem::path& program, const ChildOptions& o) {
  std::wstring cmd = quote_arg(program.wstring());
  for (const std::string& a : o.args) cmd += L" " + quote_arg(wide(a));
  return cmd;
}

// "NAME=value\0...\0\0", sorted by name without regard to case as Windows expects.
std::wstring environment_block(const Environment& env) {
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : env) entries.push_back(wide(name) + L"=" + wide(value));
  // Whole entries are sorted, then each gets its terminator and the block one more: B=2 and a=1
  // become "a=1\0B=2\0\0".
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const std::wstring& e : entries) block += e + L'\0';
  block += L'\0';
  return block;
}

// The program as CreateProcessW's first argument: null when it is to be searched for.
const wchar_t* application(const std::wstring& program, const ChildOptions& o) {
  // The pointer refers into `program`, so that string must outlive the CreateProcessW call.
  return o.search_path ? nullptr : program.c_str();
}

// An inheritable copy of `h` (for the child's handle list), or null.
HANDLE inheritable_copy(HANDLE h) {
  // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on
  // failure; both mean there is nothing to copy. Duplicating leaves the original handle's own
  // inherit flag untouched, and the caller closes the copy.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// Opens the null device as an inheritable handle that the caller closes; null on failure, so
// callers need not test for INVALID_HANDLE_VALUE.
HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// A job object that ends every process in it when its last handle closes; null on failure.
HANDLE kill_on_close_job() {
  // Default security makes this handle non-inheritable. A child holding a copy would keep the job
  // open after this process closed its own, and kill-on-close would not take effect.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

Environment current_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  // The block is a row of terminated strings closed by an empty one, so each step skips one string
  // and its terminator.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const size_t eq = entry.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;  // "=C:=C:\\..." per-drive folders
    env.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

// Owns the handles of one started child; the ChildProcess destructor closes them. `ended` speaks
// of the output pipe, not of the process, and `buffer` holds bytes read from the pipe but not yet
// returned as lines.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // own_group: the job object that holds the child and its children
  HANDLE out = nullptr;
  DWORD pid = 0;
  bool ended = false;
  std::string buffer;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the object ends the child. `terminate` uses the process and job handles, so it has to
// run before they are closed.
ChildProcess::~ChildProcess() {
  if (!impl_) return;
  terminate();
  if (impl_->out) CloseHandle(impl_->out);
  if (impl_->process) CloseHandle(impl_->process);
  if (impl_->job) CloseHandle(impl_->job);  // kill-on-close ends what is left in it
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
  ChildOptions options;
  options.args = args;
  return start_with(program, options, error);
}

// Sets up the pipe, the standard handles, the handle list and perhaps a job, then creates the
// process. On failure it returns null with the reason in `error`, if given; on success the
// process, job and read handles pass to the new object.
std::unique_ptr<ChildProcess> ChildProcess::start_with(const std::filesystem::path& program,
                                                       const ChildOptions& options,
                                                       std::string* error) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    if (error) *error = last_error("CreatePipe");
    return nullptr;
  }
  // The pipe was made with both ends inheritable; the read end stays with this process.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The child's three standard handles, each inheritable and named in the handle list.
  HANDLE in = open_null(GENERIC_READ);
  // Where the child's standard error goes: with `merge_stderr` this stays null and the pipe's
  // write end is used; with `stderr_file` it is a new file, and CREATE_NEW makes an existing one
  // an error; otherwise it is a copy of our own standard error, or the null device if there is
  // none.
  HANDLE err = nullptr;
  if (!options.merge_stderr && !options.stderr_file.empty()) {
    SECURITY_ATTRIBUTES file_sa{sizeof(file_sa), nullptr, TRUE};
    err = CreateFileW(options.stderr_file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                      &file_sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) {
      if (error) *error = options.stderr_file.string() + ": " + last_error("CreateFile");
      CloseHandle(read_end);
      CloseHandle(write_end);
      return nullptr;
    }
  } else if (!options.merge_stderr) {
    err = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
  }
  if (!options.merge_stderr && !err) err = open_null(GENERIC_WRITE);
  // The attribute list stores a pointer to this array, not a copy, so the vector must stay alive
  // and unchanged until DeleteProcThreadAttributeList.
  std::vector<HANDLE> inherit{write_end};
  if (in) inherit.push_back(in);
  if (err) inherit.push_back(err);

  SIZE_T size = 0;
  // This call is expected to fail; it only reports how many bytes a list with one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool ok = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
            UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                      inherit.size() * sizeof(HANDLE), nullptr, nullptr);
  std::string failure = ok ? std::string() : last_error("UpdateProcThreadAttribute");

  // The job is made first, so the child is in it (started suspended) before it can start
  // children of its own.
  HANDLE job = nullptr;
  if (ok && options.own_group) {
    job = kill_on_close_job();
    if (!job) {
      ok = false;
      failure = last_error("CreateJobObject");
    }
  }
  PROCESS_INFORMATION pi{};
  if (ok) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = write_end;
    si.StartupInfo.hStdError = options.merge_stderr ? write_end : err;
    si.lpAttributeList = attrs;
    const std::wstring prog = program.wstring();
    std::wstring cmd = command_line(program, options);
    std::wstring env;
    if (options.environment) env = environment_block(*options.environment);
    const std::wstring cwd = options.working_directory.wstring();
    // Handle inheritance must be TRUE for the handle list to work; the list then narrows it to the
    // named handles. `cmd` is a mutable string because CreateProcessW may write into its command
    // line argument.
    ok = CreateProcessW(application(prog, options), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0),
                        options.environment ? env.data() : nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
    if (!ok) failure = program.string() + ": " + last_error("CreateProcess");
    DeleteProcThreadAttributeList(attrs);
    // The child is still suspended here. If it cannot join the job it is ended before running any
    // of its code, so a child that was to have its own group does not run outside one.
    if (ok && job && !AssignProcessToJobObject(job, pi.hProcess)) {
      failure = last_error("AssignProcessToJobObject");
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      ok = false;
    }
    if (ok && job) ResumeThread(pi.hThread);
  }
  // The child has its own copies by now. An open write end in this process would keep the pipe
  // from ever breaking, and `read_line` would not notice the end of the output.
  CloseHandle(write_end);
  if (in) CloseHandle(in);
  if (err) CloseHandle(err);
  if (!ok) {
    CloseHandle(read_end);
    if (job) CloseHandle(job);
    if (error) *error = failure;
    return nullptr;
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->job = job;
  impl->out = read_end;
  impl->pid = pi.dwProcessId;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

// Returns the next line without its "\n" or "\r\n". Nothing is returned both on timeout and at the
// end of the output; `output_ended` tells them apart. With "a\r\nb" buffered, it returns "a", and
// "b" only once its newline arrives or the pipe ends. A partial line survives a timeout in the
// buffer.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = d.buffer.find('\n'); nl != std::string::npos) {
      std::string line = d.buffer.substr(0, nl);
      d.buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (d.ended) {
      if (d.buffer.empty()) return std::nullopt;
      std::string line;
      line.swap(d.buffer);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    DWORD avail = 0;
    // ReadFile would block on an empty pipe, past the timeout, so the pipe is peeked first and no
    // more than the available bytes are read. The peek fails once all write ends are closed and
    // the pipe is empty.
    if (!PeekNamedPipe(d.out, nullptr, 0, nullptr, &avail, nullptr)) {
      d.ended = true;
      continue;
    }
    if (avail == 0) {
      // The deadline is checked only when the pipe is empty, so even a timeout of 0 returns a line
      // that has already arrived.
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(d.out, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || n == 0) {
      d.ended = true;
      continue;
    }
    d.buffer.append(buf, n);
  }
}

bool ChildProcess::output_ended() const { return impl_->ended && impl_->buffer.empty(); }

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }

// Asks the process handle rather than the exit code, since a program that exits with 259
// (STILL_ACTIVE) would look alive by its code.
bool ChildProcess::running() { return WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT; }

// Nothing when the child is still running after `timeout`. The code is an unsigned DWORD turned
// into an int, so a crash with 0xC0000005 comes out as -1073741819, and a child ended by `kill`
// gives 1.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  return static_cast<int>(code);
}

void ChildProcess::terminate(std::chrono::milliseconds) {
  // Windows has no polite request for a console-less child: end it.
  kill();
}

void ChildProcess::kill() {
  // The job also holds what outlived the child itself.
  if (impl_->job) TerminateJobObject(impl_->job, 1);
  // The job is ended before this check because the child may be gone while its own children still
  // run. Without a job only the child itself is ended. The wait, 5 seconds at most, lets the
  // process really finish before the caller goes on.
  if (!running()) return;
  TerminateProcess(impl_->process, 1);
  WaitForSingleObject(impl_->process, 5000);
}

std::string start_detached(const std::filesystem::path& program, const ChildOptions& options,
                           long* pid) {
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  const std::wstring prog = program.wstring();
  std::wstring cmd = command_line(program, options);
  std::wstring env;
  if (options.environment) env = environment_block(*options.environment);
  const std::wstring cwd = options.working_directory.wstring();
  if (!CreateProcessW(application(prog, options), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      options.environment ? env.data() : nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return program.string() + ": " + last_error("CreateProcess");
  // Closing these handles does not end the program; it only gives up our hold on it. `pid` is
  // written on success only, and an empty result means it started.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (pid) *pid = static_cast<long>(pi.dwProcessId);
  return {};
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Being refused access proves that a process with this id exists, so it counts as alive; other
  // failures count as not running.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, so opening is not
  // proof enough; its handle is signalled once it has ended.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace tavro::platform
