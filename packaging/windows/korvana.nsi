; The Windows installer of the agent, built on Debian with makensis by
; scripts/build_windows.sh. Per user, without administrator rights: the
; agent's directory is the user's own %LOCALAPPDATA%\Korvana (writable, as the
; update contract needs), it starts at log-on through updater.exe (which
; applies a pending update, then starts Korvana.exe), and /S installs or
; uninstalls silently. Uninstalling removes the programs, resources,
; shortcuts and registry entries and leaves the station's data (pending
; results, XML archive, station key, printer choice, log).
;   makensis -DVERSION=1.0.0 -DSTAGE=dir -DOUTFILE=Korvana-Setup.exe korvana.nsi
Unicode true
; 64-bit like the agent (wine64 and 64-bit Windows run it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
Name "Korvana"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Korvana"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvana"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Korvana"
  ; An agent of an earlier installation holds its executable open (other
  ; users' agents are not this user's to end: taskkill fails for them).
  nsExec::Exec 'taskkill /f /im Korvana.exe'
  SetOutPath "$INSTDIR"
  File "${STAGE}/Korvana.exe"
  File "${STAGE}/updater.exe"
  File "${STAGE}/version.txt"
  File /r "${STAGE}/templates"
  File /r "${STAGE}/docs"
  File /r "${STAGE}/data"
  File /r "${STAGE}/certs"
  File /r "${STAGE}/update"
  File /r "${STAGE}/tzdata"
  ; A pending update from before this installation would replace it.
  Delete "$INSTDIR\update_Korvana.exe"
  Delete "$INSTDIR\update_version.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Shortcuts start in $INSTDIR (the current output path): updater.exe and the
  ; agent work in their own directory.
  CreateShortcut "$SMSTARTUP\Korvana.lnk" "$INSTDIR\updater.exe"
  CreateDirectory "$SMPROGRAMS\Korvana"
  CreateShortcut "$SMPROGRAMS\Korvana\Korvana.lnk" "$INSTDIR\updater.exe"
  CreateShortcut "$SMPROGRAMS\Korvana\Desinstalar Korvana.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Korvana"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Korvana"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Start the agent now, as at log-on.
  Exec '"$INSTDIR\updater.exe"'
SectionEnd

Section "Uninstall"
  nsExec::Exec 'taskkill /f /im Korvana.exe'
  Sleep 1000
  Delete "$SMSTARTUP\Korvana.lnk"
  RMDir /r "$SMPROGRAMS\Korvana"
  Delete "$INSTDIR\Korvana.exe"
  Delete "$INSTDIR\updater.exe"
  Delete "$INSTDIR\version.txt"
  Delete "$INSTDIR\update_Korvana.exe"
  Delete "$INSTDIR\update_version.txt"
  Delete "$INSTDIR\Korvana.download.*"
  RMDir /r "$INSTDIR\templates"
  RMDir /r "$INSTDIR\docs"
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\certs"
  RMDir /r "$INSTDIR\update"
  RMDir /r "$INSTDIR\tzdata"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The station's data stays; the directory goes only when nothing is left.
  RMDir "$INSTDIR"
SectionEnd
