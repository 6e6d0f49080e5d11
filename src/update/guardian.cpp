/*
 * Builds, as text, the scripts that finish an update once this process has gone. Both scripts
 * follow one course: log to a transcript, poll the process id until it has ended, try the swap up
 * to 15 times a second apart, and start the new version only if the swap succeeded. Nothing is run
 * here; the caller writes the text to a file and launches it. Every path goes through the quoting
 * function of its script's language before it is joined in.
 */
#include "update/guardian.h"

namespace tavro {
namespace {

std::string utf8(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string powershell_quote(const std::string& text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') out += '\'';
    // PowerShell also takes the typographic single quotes (U+2018..U+201B) as quotes.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        // The first byte is already in the output, so this adds the other two, then a whole second
        // copy: E2 80 99 becomes E2 80 99 E2 80 99. The index then skips the bytes already copied.
        out += text.substr(i + 1, 2);
        out += text.substr(i, 3);
        i += 2;
      }
    }
  }
  return out + "'";
}

// Inside sh single quotes even a backslash is literal, so a quote can only be written outside
// them: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string powershell_guardian(const GuardianValues& v) {
  const std::string log = powershell_quote(utf8(v.log_path));
  const std::string exe = powershell_quote(utf8(v.exe_path));
  const std::string bak = powershell_quote(utf8(v.exe_path) + ".bak");
  const std::string fresh = powershell_quote(utf8(v.new_exe_path));
  const std::string dir = powershell_quote(utf8(v.exe_dir));
  // Windows PowerShell reads a script without a byte-order mark in the ANSI code page, which
  // would garble every path outside it ("Jiří"): the UTF-8 mark comes first.
  std::string s = kUtf8Bom;
  // Errors are silent by default, so the moves below need -ErrorAction Stop; without it a failed
  // move would not reach the catch block and would count as a swap.
  s += "$ErrorActionPreference = 'SilentlyContinue'\r\n";
  s += "Start-Transcript -LiteralPath " + log + " -Append\r\n";
  s += "Write-Output \"Guardian V2: Update started at $(Get-Date)\"\r\n";
  s += "Write-Output ('Target: ' + " + exe + ")\r\n";
  s += "Write-Output ('New: ' + " + fresh + ")\r\n";
  s += "$PidToWait = " + std::to_string(v.current_pid) + "\r\n";
  s += "Write-Output \"Waiting for process $PidToWait...\"\r\n";
  s += "while (Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) {\r\n";
  s += "    Start-Sleep -Seconds 1\r\n";
  s += "}\r\n";
  s += "Start-Sleep -Seconds 2\r\n";
  s += "Write-Output \"Process $PidToWait finished. Starting swap.\"\r\n";
  s += "$Swapped = $false\r\n";
  s += "for ($i = 0; $i -lt 15; $i++) {\r\n";
  s += "    Write-Output \"Swap attempt $($i+1)...\"\r\n";
  s += "    try {\r\n";
  // On a retry after the first move succeeded, the old executable is already at .bak; this test
  // skips that move and goes straight to the second.
  s += "        if (Test-Path -LiteralPath " + exe + ") {\r\n";
  s += "            Move-Item -LiteralPath " + exe + " -Destination " + bak +
       " -Force -ErrorAction Stop\r\n";
  s += "        }\r\n";
  s += "        Move-Item -LiteralPath " + fresh + " -Destination " + exe +
       " -Force -ErrorAction Stop\r\n";
  s += "        $Swapped = $true\r\n";
  s += "        Write-Output \"Swap successful!\"\r\n";
  s += "        break\r\n";
  s += "    } catch {\r\n";
  s += "        Write-Output \"Swap failed: $($_.Exception.Message). Retrying...\"\r\n";
  s += "        Start-Sleep -Seconds 1\r\n";
  s += "    }\r\n";
  s += "}\r\n";
  s += "if ($Swapped) {\r\n";
  s += "    Write-Output \"Launching new version...\"\r\n";
  // Start-Process would take brackets in the path as a wildcard pattern; .NET takes it as
  // it stands.
  s += "    $Start = New-Object System.Diagnostics.ProcessStartInfo\r\n";
  s += "    $Start.FileName = " + exe + "\r\n";
  s += "    $Start.WorkingDirectory = " + dir + "\r\n";
  s += "    [void][System.Diagnostics.Process]::Start($Start)\r\n";
  s += "} else {\r\n";
  s += "    Write-Output \"FATAL: Could not swap files after 15 attempts.\"\r\n";
  s += "}\r\n";
  s += "Stop-Transcript\r\n";
  return s;
}

std::string posix_folder_guardian(const FolderGuardianValues& v) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Tavro update guardian: waits for Tavro to end, puts the new folder in place of the old "
       "one, starts it.\n";
  // The shell opens the transcript once and keeps the descriptor, so logging goes on while the
  // folder holding the file is renamed.
  s += "exec >>" + sh_quote(utf8(v.log_path)) + " 2>&1 </dev/null\n";
  s += "root=" + sh_quote(utf8(v.root)) + "\n";
  s += "new=" + sh_quote(utf8(v.new_root)) + "\n";
  s += "bak=" + sh_quote(utf8(v.backup)) + "\n";
  s += "exe=" + sh_quote(v.executable_name) + "\n";
  s += "echo \"Guardian V2: Update started at $(date)\"\n";
  s += "echo \"Target: $root\"\n";
  s += "echo \"New: $new\"\n";
  s += "PidToWait=" + std::to_string(v.current_pid) + "\n";
  s += "echo \"Waiting for process $PidToWait...\"\n";
  s += "alive() {\n";
  // kill -0 also succeeds for a zombie, which has ended but was not yet reaped by its parent; the
  // state test counts it as gone, or the wait could go on without end.
  s += "  kill -0 \"$1\" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' \"/proc/$1/status\" "
       "2>/dev/null\n";
  s += "}\n";
  s += "while alive \"$PidToWait\"; do sleep 1; done\n";
  s += "sleep 2\n";
  s += "echo \"Process $PidToWait finished. Starting swap.\"\n";
  s += "swapped=0\n";
  s += "i=0\n";
  s += "while [ \"$i\" -lt 15 ]; do\n";
  s += "  echo \"Swap attempt $((i + 1))...\"\n";
  s += "  err=\n";
  // A first move that succeeded is not made again: the next attempt retries the second.
  s += "  if { [ ! -e \"$root\" ] || { rm -rf -- \"$bak\" &&\n";
  // The old backup is deleted only while root still exists. After a successful first move the
  // backup is the only old copy, and a retry must not remove it. With -T, mv takes the target as
  // the name itself and does not move into an existing folder.
  s += "         err=$(mv -f -T -- \"$root\" \"$bak\" 2>&1); }; } &&\n";
  s += "     err=$(mv -f -T -- \"$new\" \"$root\" 2>&1); then\n";
  s += "    swapped=1\n";
  s += "    echo \"Swap successful!\"\n";
  s += "    break\n";
  s += "  fi\n";
  s += "  echo \"Swap failed: $err. Retrying...\"\n";
  s += "  sleep 1\n";
  s += "  i=$((i + 1))\n";
  s += "done\n";
  s += "if [ \"$swapped\" = 1 ]; then\n";
  // Data kept beside the old executable goes along; without a config.json there, the data
  // lives elsewhere, and the new folder's own config.json must not move it.
  s += "  [ -e \"$bak/bin/config.json\" ] || rm -f -- \"$root/bin/config.json\"\n";
  // Three patterns cover plain names, names with one leading dot and names with two or more, but
  // not . and .. themselves.
  s += "  for entry in \"$bak/bin\"/* \"$bak/bin\"/.[!.]* \"$bak/bin\"/..?*; do\n";
  // A pattern without a match stays as literal text and is skipped here; -L keeps links whose
  // target is missing.
  s += "    [ -e \"$entry\" ] || [ -L \"$entry\" ] || continue\n";
  s += "    name=${entry##*/}\n";
  // The old executable stays in the backup; carried over, it would replace the new one.
  s += "    [ \"$name\" = \"$exe\" ] && continue\n";
  s += "    rm -rf -- \"$root/bin/$name\"\n";
  s += "    mv -f -- \"$entry\" \"$root/bin/$name\" || echo \"Could not carry over $name\"\n";
  s += "  done\n";
  s += "  echo \"Launching new version...\"\n";
  // Runs in a session of its own with its streams detached, so the program neither depends on this
  // script nor writes into the transcript.
  s += "  (cd \"$root/bin\" && exec setsid \"./$exe\" </dev/null >/dev/null 2>&1) &\n";
  s += "else\n";
  // Needed when the first move worked but the second never did: root is then missing and the
  // backup goes back.
  s += "  [ -e \"$root\" ] || mv -f -T -- \"$bak\" \"$root\"\n";
  s += "  echo \"FATAL: Could not swap files after 15 attempts.\"\n";
  s += "fi\n";
  return s;
}

}  // namespace tavro
