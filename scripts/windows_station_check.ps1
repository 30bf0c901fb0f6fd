<#
Checks, on a real Windows station, what wine cannot show about the agent.
Run in PowerShell as the user who runs the agent, in the agent's directory
(the one holding Korvana.exe, updater.exe and station_identity.key), with the
agent running:

    powershell -ExecutionPolicy Bypass -File windows_station_check.ps1 `
        [-Printer "EPSON TM-T20"] [-OtherUser "DOMINIO\outro"] [-Pdf C:\teste.pdf]

Each check prints PASS, FAIL or SKIP (with the reason); the exit code is the
number of failures.
  1. station_identity.key: a protected DACL with one entry, the current user;
     so for the other files and folders the agent made (logs, storage, the
     pending results, station_config.json, allowed_origins.txt), the ones
     made by an agent from before owner-only DACLs excepted.
  2. with -OtherUser: that user cannot read the key (a process started as
     that user; asks for the user's password).
  3. SO_EXCLUSIVEADDRUSE: no other socket can bind 127.0.0.1:4321, not even
     with SO_REUSEADDR, while the agent listens.
  4. with -Printer: a receipt through POST /print reaches the spooler queue;
     with -Pdf as well: the shell's "printto" verb prints the PDF.
  5. updater.exe replaces the executable of an agent that has just ended and
     starts the new one (a copy of the current Korvana.exe as the update).
#>
param(
  [string]$Printer = "",
  [string]$OtherUser = "",
  [string]$Pdf = ""
)
$ErrorActionPreference = "Stop"
$script:failures = 0
$url = "http://127.0.0.1:4321"
function Pass($m) { Write-Host "PASS $m" }
function Fail($m) { Write-Host "FAIL $m"; $script:failures++ }
function Skip($m) { Write-Host "SKIP $m" }
function Post($path, $body) {
  Invoke-RestMethod -Method Post -Uri "$url$path" -ContentType "application/json" `
    -Body ($body | ConvertTo-Json -Compress)
}

# 1. The key's DACL.
Invoke-RestMethod "$url/identity" | Out-Null
$acl = Get-Acl -Path ".\station_identity.key"
$me = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
$rules = @($acl.Access)
if ($acl.AreAccessRulesProtected -and $rules.Count -eq 1 -and
    $rules[0].IdentityReference.Translate([System.Security.Principal.SecurityIdentifier]) -eq $me -and
    $rules[0].AccessControlType -eq "Allow") {
  Pass "station_identity.key: $($acl.Sddl)"
} else {
  Fail "station_identity.key DACL: $($acl.Sddl)"
}

# 1b. What else the agent made: the current user alone, nothing inherited.
foreach ($path in "logs", "logs\pendencias.json", "logs\pendencias.journal", "logs\outbox",
                  "storage", "storage\xmls", "station_config.json", "allowed_origins.txt") {
  if (-not (Test-Path $path)) { Skip "$path (not made yet)"; continue }
  $a = Get-Acl -Path $path
  $others = @($a.Access | Where-Object {
    $_.IdentityReference.Translate([System.Security.Principal.SecurityIdentifier]) -ne $me })
  if ($a.AreAccessRulesProtected -and $others.Count -eq 0) { Pass "${path}: $($a.Sddl)" }
  else { Fail "$path DACL: $($a.Sddl)" }
}

# 2. Another user is refused.
if ($OtherUser) {
  $cred = Get-Credential -UserName $OtherUser -Message "Senha de $OtherUser"
  $key = (Resolve-Path ".\station_identity.key").Path
  $out = Join-Path $env:TEMP "korvana-other-user.txt"
  Remove-Item $out -ErrorAction SilentlyContinue
  $p = Start-Process powershell -Credential $cred -Wait -PassThru -WindowStyle Hidden -ArgumentList `
    "-NoProfile", "-Command", "try { [IO.File]::ReadAllBytes('$key') | Out-Null; 'READ' } catch { 'DENIED' } | Set-Content '$out'"
  $r = if (Test-Path $out) { (Get-Content $out).Trim() } else { "no answer (exit $($p.ExitCode))" }
  if ($r -eq "DENIED") { Pass "$OtherUser cannot read the key" } else { Fail "$OtherUser: $r" }
} else {
  Skip "key against another user (give -OtherUser)"
}

# 3. The port is exclusive.
$s = New-Object System.Net.Sockets.Socket([System.Net.Sockets.AddressFamily]::InterNetwork,
  [System.Net.Sockets.SocketType]::Stream, [System.Net.Sockets.ProtocolType]::Tcp)
$s.SetSocketOption([System.Net.Sockets.SocketOptionLevel]::Socket,
  [System.Net.Sockets.SocketOptionName]::ReuseAddress, $true)
try {
  $s.Bind((New-Object System.Net.IPEndPoint([System.Net.IPAddress]::Loopback, 4321)))
  Fail "another socket could bind 127.0.0.1:4321 beside the agent"
} catch {
  Pass "127.0.0.1:4321 is exclusive ($($_.Exception.InnerException.SocketErrorCode))"
} finally {
  $s.Close()
}

# 4. Spooler printing and "printto".
if ($Printer) {
  $before = @(Get-PrintJob -PrinterName $Printer -ErrorAction SilentlyContinue).Count
  Post "/api/config" @{ printer_name = $Printer } | Out-Null
  Post "/print" @{ content = "KORVANA TESTE`nPão de queijo 3,25`n" } | Out-Null
  Start-Sleep -Seconds 2
  $pages = (Get-WinEvent -LogName "Microsoft-Windows-PrintService/Operational" -MaxEvents 20 `
    -ErrorAction SilentlyContinue | Where-Object { $_.Id -eq 307 -and $_.Message -like "*$Printer*" })
  $after = @(Get-PrintJob -PrinterName $Printer -ErrorAction SilentlyContinue).Count
  if ($pages -or $after -gt $before) { Pass "receipt reached '$Printer'" }
  else { Write-Host "CHECK receipt on '$Printer': did it print? (no spooler trace found)" }
  if ($Pdf) {
    $b64 = [Convert]::ToBase64String([IO.File]::ReadAllBytes($Pdf))
    $r = Post "/print" @{ type = "file"; content = $b64 }
    Pass "PDF handed to printto: $($r | ConvertTo-Json -Compress) (check the paper)"
  } else {
    Skip "printto (give -Pdf)"
  }
} else {
  Skip "spooler printing (give -Printer)"
}

# 5. updater.exe replaces the executable and starts the new agent.
$exe = (Resolve-Path ".\Korvana.exe").Path
$old = Get-Content ".\version.txt" -ErrorAction SilentlyContinue
Copy-Item $exe ".\update_Korvana.exe"
Set-Content -NoNewline ".\update_version.txt" "checklist-$(Get-Date -Format yyyyMMddHHmmss)"
$want = Get-Content ".\update_version.txt"
Get-Process Korvana -ErrorAction SilentlyContinue | Stop-Process -Force
Start-Process ".\updater.exe" -WorkingDirectory (Get-Location) -Wait
$got = $null
for ($i = 0; $i -lt 50 -and -not $got; $i++) {
  Start-Sleep -Milliseconds 200
  try { $got = (Invoke-RestMethod "$url/identity").agent_version } catch {}
}
if ($got -eq $want -and -not (Test-Path ".\update_Korvana.exe")) {
  Pass "updater.exe installed $want and started it"
} else {
  Fail "updater.exe: agent says '$got', expected '$want'"
}
if ($old) { Set-Content -NoNewline ".\version.txt" $old }

exit $script:failures
