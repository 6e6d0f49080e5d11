// Windows child processes through CreateProcessW with a pipe on standard output; liveness
// through OpenProcess.
// Implements: ChildProcess, process_alive. Needs only kernel32.
#include <windows.h>

#include <thread>

#include "platform/process.h"

namespace tavro::platform {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes one argument the way the C runtime splits a command line.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  DWORD pid = 0;
  bool ended = false;
  std::string buffer;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  terminate();
  if (impl_->out) CloseHandle(impl_->out);
  if (impl_->process) CloseHandle(impl_->process);
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string* error) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    if (error) *error = "CreatePipe failed (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring cmd = quote_arg(program.wstring());
  for (const std::string& a : args) cmd += L" " + quote_arg(wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    if (error) *error = "CreateProcess failed (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->out = read_end;
  impl->pid = pi.dwProcessId;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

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
    if (d.ended) return std::nullopt;
    DWORD avail = 0;
    if (!PeekNamedPipe(d.out, nullptr, 0, nullptr, &avail, nullptr)) {
      d.ended = true;
      continue;
    }
    if (avail == 0) {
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

bool ChildProcess::running() { return WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT; }

void ChildProcess::terminate(std::chrono::milliseconds) {
  // Windows has no polite request for a console-less child: end it.
  kill();
}

void ChildProcess::kill() {
  if (!running()) return;
  TerminateProcess(impl_->process, 1);
  WaitForSingleObject(impl_->process, 5000);
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

}  // namespace tavro::platform
