// Windows side of self-update: file names, the 10,000,000-byte floor, Authenticode with the
// same signer as the running executable, Unblock-File, and the PowerShell guardian started
// hidden with its seven-variable environment.
//
// Implements: platform/update_host.h (the Authenticode test itself is code_signature.h's).
// `fetch_companion` and `public_key` of the signature test are not used here; the signed
// version is the new file's version resource. Links crypt32 and version.
#include <windows.h>
// After windows.h:
#include <wincrypt.h>
#include <winver.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/code_signature.h"
#include "platform/update_host.h"
#include "platform/windows/wide_text.h"

namespace tavro::platform {
namespace {

// The signing certificate's encoded bytes (empty when none can be read).
std::vector<BYTE> signer_certificate(const std::wstring& file) {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  std::vector<BYTE> out;
  // Only a signature embedded in the file is looked for; a file without one gives the empty
  // result.
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
    return out;
  }
  DWORD size = 0;
  // The first call asks for the size and the second fills the buffer. Index 0 selects the first
  // signer.
  if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    std::vector<BYTE> buf(size);
    if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      auto* signer = reinterpret_cast<CMSG_SIGNER_INFO*>(buf.data());
      // Issuer and serial number together identify a certificate, and CERT_FIND_SUBJECT_CERT looks
      // at just these two. Both point into buf, which must therefore outlive the search.
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT cert =
          CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                     CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (cert) {
        // The bytes are copied out because the certificate context is released on the next line
        // and the store soon after.
        out.assign(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        CertFreeCertificateContext(cert);
      }
    }
  }
  CryptMsgClose(msg);
  CertCloseStore(store, 0);
  return out;
}

std::wstring env_or(const wchar_t* name, const wchar_t* fallback) {
  // With no buffer the call returns the length including the terminator; the second call returns
  // it without. For the value "C:\T" that is 5 and then 4, so the resize drops the terminator. An
  // unset variable gives 0 and takes the fallback.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return fallback;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return value;
}

// Single-quoted PowerShell literal: a quote inside is doubled.
std::wstring ps_quote(const std::wstring& text) {
  std::wstring out = L"'";
  for (wchar_t c : text) {
    // PowerShell also accepts these typographic quotes as single quotes, so each is doubled like
    // the plain one: it's becomes 'it''s'.
    if (c == L'\'' || c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B) out += c;
    out += c;
  }
  return out + L"'";
}

// The fixed file version of the version resource ("a.b.c.d"), or empty when there is none.
std::string file_version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // The path "\" asks for the fixed block at the root of the resource. info points into data and
  // is not freed separately.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD) {
    return {};
  }
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionLS));
}

}  // namespace

UpdateHost update_host() {
  return {"Tavro_new.exe", "update_ps_log.txt", 10'000'000, GuardianScript::kPowerShell};
}

// An empty string means there is no objection. The certificate is read here as well because
// verify_update_signature compares the new file's certificate with it, so an update that could not
// pass is refused early.
std::string update_refusal(const std::filesystem::path& running_exe, const std::string&) {
  if (std::string err = verify_code_signature(running_exe); !err.empty()) {
    return "the running executable is not signed (" + err + ")";
  }
  if (signer_certificate(running_exe.wstring()).empty()) {
    return "the running executable's signing certificate cannot be read";
  }
  return {};
}

// The verdict holds an error text and a version; an error leaves the version empty. The order
// matters: both signatures are verified before the certificates are compared, because
// signer_certificate merely extracts a certificate and proves nothing about the file.
SignatureVerdict verify_update_signature(const std::filesystem::path& new_file,
                                         const std::filesystem::path& running_exe,
                                         const CompanionFetcher&, const std::string&) {
  if (std::string err = verify_code_signature(running_exe); !err.empty()) {
    return {"the running executable is not signed (" + err + ")", {}};
  }
  if (std::string err = verify_code_signature(new_file); !err.empty()) {
    return {"the new executable is not validly signed (" + err + ")", {}};
  }
  const std::vector<BYTE> ours = signer_certificate(running_exe.wstring());
  const std::vector<BYTE> theirs = signer_certificate(new_file.wstring());
  // Two unreadable certificates would compare equal, hence the test for empty. The comparison
  // covers the whole encoded certificate, so a renewed certificate with the same publisher name
  // also counts as different.
  if (ours.empty() || theirs != ours) return {"signed by another publisher", {}};
  // The version resource lies inside the signed image.
  return {{}, file_version(new_file.wstring())};
}

bool unblock_needed() { return true; }

std::string unpack_update_archive(const std::filesystem::path&, const std::filesystem::path&) {
  return "updates of the whole folder are not made on this system";
}

// Blocks the caller until PowerShell ends. An empty optional means that the process was started
// and has finished; its exit code is not part of the result.
std::optional<std::string> unblock_download(const std::filesystem::path& file) {
  // The double quotes hold the command together on the command line, and the single quotes from
  // ps_quote delimit the path inside it. -LiteralPath keeps brackets in a file name from being
  // read as wildcards.
  std::wstring line =
      L"powershell.exe -NoProfile -NonInteractive -Command \"Unblock-File -LiteralPath " +
      ps_quote(file.wstring()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // literal.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return "PowerShell could not be started (error " + std::to_string(GetLastError()) + ")";
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
}

// Each entry has the form NAME=value. PATH is fixed and not inherited, so the guardian's command
// lookup does not depend on this process's PATH. An unset APPDATA yields "APPDATA=", while an
// unset SYSTEMDRIVE yields "SYSTEMDRIVE=C:".
std::vector<std::string> guardian_environment() {
  // This process's value (read as UTF-16, kept as UTF-8), or the fallback.
  auto own = [](const wchar_t* name, const wchar_t* fallback) {
    return narrow(std::wstring(name) + L"=" + env_or(name, fallback));
  };
  return {own(L"APPDATA", L""),
          "PATH=C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
          own(L"SYSTEMDRIVE", L"C:"),
          own(L"SYSTEMROOT", L"C:\\Windows"),
          own(L"TEMP", L""),
          own(L"TMP", L""),
          own(L"USERPROFILE", L"")};
}

std::filesystem::path guardian_temp_dir() {
  const std::wstring temp = env_or(L"TEMP", L"");
  // An unset TEMP and one set to nothing both arrive here as an empty string and lead to the
  // current directory.
  return temp.empty() ? std::filesystem::current_path() : std::filesystem::path(temp);
}

std::string start_guardian(const std::filesystem::path& script) {
  std::wstring block;
  // An environment block is a run of terminated strings closed by one more terminator, such as
  // A=1, NUL, B=2, NUL, NUL. The text is UTF-16, which CREATE_UNICODE_ENVIRONMENT below must
  // announce.
  for (const std::string& v : guardian_environment()) block += widen(v) + L'\0';
  block += L'\0';
  std::wstring line = L"powershell.exe -ExecutionPolicy Bypass -WindowStyle Hidden -File \"" +
                      script.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &si, &pi)) {
    return "could not start the guardian (error " + std::to_string(GetLastError()) + ")";
  }
  // Closing the handles does not end the guardian; it runs on independently, and nothing here
  // waits for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

void exit_now() {
  // TerminateProcess runs no destructors or exit handlers and flushes no C streams, so buffered
  // output has to be written first.
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 0);
  // Keeps the function from returning to its caller.
  for (;;) {
  }
}

}  // namespace tavro::platform
