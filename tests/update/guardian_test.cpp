// The guardian's script texts: the PowerShell one to the character, and paths that hold
// quotes never leave their literals.
#include "update/guardian.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Guardian, PowerShellScriptToTheCharacter) {
  GuardianValues v{R"(C:\Users\O'Neil\Tavro\update_ps_log.txt)",
                   R"(C:\Users\O'Neil\Tavro\Tavro.exe)", R"(C:\Users\O'Neil\Tavro\Tavro_new.exe)",
                   4242, R"(C:\Users\O'Neil\Tavro)"};
  const std::string expected =
      "\xEF\xBB\xBF"  // UTF-8, marked so: PowerShell 5.1 reads unmarked text as ANSI
      "$ErrorActionPreference = 'SilentlyContinue'\r\n"
      "Start-Transcript -LiteralPath 'C:\\Users\\O''Neil\\Tavro\\update_ps_log.txt' -Append\r\n"
      "Write-Output \"Guardian V2: Update started at $(Get-Date)\"\r\n"
      "Write-Output ('Target: ' + 'C:\\Users\\O''Neil\\Tavro\\Tavro.exe')\r\n"
      "Write-Output ('New: ' + 'C:\\Users\\O''Neil\\Tavro\\Tavro_new.exe')\r\n"
      "$PidToWait = 4242\r\n"
      "Write-Output \"Waiting for process $PidToWait...\"\r\n"
      "while (Get-Process -Id $PidToWait -ErrorAction SilentlyContinue) {\r\n"
      "    Start-Sleep -Seconds 1\r\n"
      "}\r\n"
      "Start-Sleep -Seconds 2\r\n"
      "Write-Output \"Process $PidToWait finished. Starting swap.\"\r\n"
      "$Swapped = $false\r\n"
      "for ($i = 0; $i -lt 15; $i++) {\r\n"
      "    Write-Output \"Swap attempt $($i+1)...\"\r\n"
      "    try {\r\n"
      "        if (Test-Path -LiteralPath 'C:\\Users\\O''Neil\\Tavro\\Tavro.exe') {\r\n"
      "            Move-Item -LiteralPath 'C:\\Users\\O''Neil\\Tavro\\Tavro.exe' -Destination "
      "'C:\\Users\\O''Neil\\Tavro\\Tavro.exe.bak' -Force -ErrorAction Stop\r\n"
      "        }\r\n"
      "        Move-Item -LiteralPath 'C:\\Users\\O''Neil\\Tavro\\Tavro_new.exe' -Destination "
      "'C:\\Users\\O''Neil\\Tavro\\Tavro.exe' -Force -ErrorAction Stop\r\n"
      "        $Swapped = $true\r\n"
      "        Write-Output \"Swap successful!\"\r\n"
      "        break\r\n"
      "    } catch {\r\n"
      "        Write-Output \"Swap failed: $($_.Exception.Message). Retrying...\"\r\n"
      "        Start-Sleep -Seconds 1\r\n"
      "    }\r\n"
      "}\r\n"
      "if ($Swapped) {\r\n"
      "    Write-Output \"Launching new version...\"\r\n"
      "    $Start = New-Object System.Diagnostics.ProcessStartInfo\r\n"
      "    $Start.FileName = 'C:\\Users\\O''Neil\\Tavro\\Tavro.exe'\r\n"
      "    $Start.WorkingDirectory = 'C:\\Users\\O''Neil\\Tavro'\r\n"
      "    [void][System.Diagnostics.Process]::Start($Start)\r\n"
      "} else {\r\n"
      "    Write-Output \"FATAL: Could not swap files after 15 attempts.\"\r\n"
      "}\r\n"
      "Stop-Transcript\r\n";
  EXPECT_EQ(powershell_guardian(v), expected);
}

TEST(Guardian, QuotesStayInsideTheirLiterals) {
  struct Case {
    std::string text, powershell, sh;
  };
  const Case cases[] = {
      {"plain", "'plain'", "'plain'"},
      {"O'Neil", "'O''Neil'", "'O'\\''Neil'"},
      {"$(rm -rf x) `n; \"q\"", "'$(rm -rf x) `n; \"q\"'", "'$(rm -rf x) `n; \"q\"'"},
      // PowerShell also ends a literal at a typographic quote (U+2019): it is doubled.
      {"it\xE2\x80\x99s", "'it\xE2\x80\x99\xE2\x80\x99s'", "'it\xE2\x80\x99s'"},
      {"''", "''''''", "''\\'''\\'''"},
      // Text outside ASCII passes as it is (the script is UTF-8, marked); brackets need no
      // escape, since every path is taken literally.
      {"Ji\xC5\x99\xC3\xAD [2]", "'Ji\xC5\x99\xC3\xAD [2]'", "'Ji\xC5\x99\xC3\xAD [2]'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(powershell_quote(c.text), c.powershell) << c.text;
    EXPECT_EQ(sh_quote(c.text), c.sh) << c.text;
  }
}

}  // namespace
}  // namespace tavro
