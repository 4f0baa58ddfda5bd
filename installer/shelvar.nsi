; Per-user setup of the Shelvar tray agent: no administrator rights, everything
; under the user's own profile and HKCU.
;
; makensis -DVERSION=1.2.3 -DVERSION4=1.2.3.0 -DBINDIR=<dir with the built files>
;          -DOUTFILE=<setup.exe> [-DICON=<.ico>] shelvar.nsi
;
; Setup:     /S silent, /NOSTART (with /S) leaves the agent stopped, /D=<dir>.
; Uninstall: /S silent.

!ifndef VERSION | VERSION4 | BINDIR | OUTFILE
  !error "VERSION, VERSION4, BINDIR and OUTFILE come from the build"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!define PRODUCT "Shelvar"
!define PUBLISHER "Tarnic"
!define APP_EXE "Shelvar.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Shelvar"
!define AGENT_KEY "Software\Tarnic\Shelvar"
; The agent's main window and the message that makes it stop in order
; (tray icon removed, its own drives disconnected, letter list emptied).
!define AGENT_CLASS "TMainForm"
!define AGENT_TITLE "Shelvar"
!define AGENT_CLOSE_MSG 0xCF55
!define AGENT_MUTEX "Tarnic_Shelvar"
; Tenths of a second that a stop may take before we give up asking.
!define STOP_WAIT_TENTHS 150

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PUBLISHER} ${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgent
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The agent's own languages; the first one is the fallback.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "Dutch"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "Spanish"

LangString AgentStillRunning ${LANG_ENGLISH} "Shelvar is still running and did not close when asked.$\r$\nClose it from its tray icon, then choose Retry."
LangString AgentStillRunning ${LANG_TRADCHINESE} "Shelvar 仍在執行，未依要求結束。$\r$\n請從通知區域圖示結束它，然後選擇「重試」。"
LangString AgentStillRunning ${LANG_SIMPCHINESE} "Shelvar 仍在运行，未按要求退出。$\r$\n请从通知区域图标退出它，然后选择“重试”。"
LangString AgentStillRunning ${LANG_JAPANESE} "Shelvar が実行中で、終了要求に応答しませんでした。$\r$\n通知領域のアイコンから終了してから、[再試行] を選んでください。"
LangString AgentStillRunning ${LANG_KOREAN} "Shelvar가 아직 실행 중이며 종료 요청에 응답하지 않았습니다.$\r$\n알림 영역 아이콘에서 종료한 다음 [다시 시도]를 선택하십시오."
LangString AgentStillRunning ${LANG_DUTCH} "Shelvar is nog actief en is niet afgesloten.$\r$\nSluit het af via het pictogram in het systeemvak en kies Opnieuw."
LangString AgentStillRunning ${LANG_FRENCH} "Shelvar est toujours en cours d'exécution et ne s'est pas fermé.$\r$\nQuittez-le depuis son icône de notification, puis choisissez Réessayer."
LangString AgentStillRunning ${LANG_GERMAN} "Shelvar läuft noch und hat sich nicht beendet.$\r$\nBeenden Sie es über das Symbol im Infobereich und wählen Sie dann Wiederholen."
LangString AgentStillRunning ${LANG_ITALIAN} "Shelvar è ancora in esecuzione e non si è chiuso.$\r$\nChiudilo dall'icona nell'area di notifica, quindi scegli Riprova."
LangString AgentStillRunning ${LANG_SPANISH} "Shelvar sigue en ejecución y no se ha cerrado.$\r$\nCiérrelo desde su icono del área de notificación y elija Reintentar."

; Asks a running agent to stop and waits, bounded, until it is gone. Never
; kills it: its orderly stop is what disconnects its drives and empties its
; letter list. Leaves $0 = 1 when no agent runs any more, 0 when it is still
; there after the wait (and the user gave up, or the setup is silent).
!macro DEFINE_STOP_AGENT un
Function ${un}StopAgent
  Push $1
  Push $2
  Push $3
retry:
  StrCpy $2 0
  ${Do}
    FindWindow $1 "${AGENT_CLASS}" "${AGENT_TITLE}"
    ${If} $1 <> 0
      ; Asked again every two seconds: the agent drops a close message that
      ; arrives while it polls its queue in one of its waits.
      IntOp $3 $2 % 20
      ${If} $3 = 0
        DetailPrint "Stopping ${PRODUCT}..."
        SendMessage $1 ${AGENT_CLOSE_MSG} 0 0 /TIMEOUT=2000
      ${EndIf}
    ${Else}
      ; The window goes before the process does; the process holds the
      ; instance mutex to its end, and a new agent started while it still
      ; exists would take itself for a second instance and quit.
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${AGENT_MUTEX}") p.r3'
      ${If} $3 P= 0
        StrCpy $0 1
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r3)'
    ${EndIf}
    ${If} $2 >= ${STOP_WAIT_TENTHS}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(AgentStillRunning)" /SD IDCANCEL IDRETRY retry
      StrCpy $0 0
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro DEFINE_STOP_AGENT ""
!insertmacro DEFINE_STOP_AGENT "un."

Function StartAgent
  Exec '"$INSTDIR\${APP_EXE}"'
FunctionEnd

; The [Settings] section that a user or an administrator added to Shelvar.ini
; is carried over into the new file, all of its keys. The file is UTF-16LE and
; the profile functions keep it so.
Var SettingsBuf

Function SaveSettings
  StrCpy $SettingsBuf 0
  ${IfNot} ${FileExists} "$INSTDIR\Shelvar.ini"
    Return
  ${EndIf}
  System::Alloc 65536
  Pop $SettingsBuf
  System::Call 'kernel32::GetPrivateProfileSectionW(w "Settings", p $SettingsBuf, i 32767, w "$INSTDIR\Shelvar.ini") i.r0'
  ; Forget the cached file: the copy that replaces it may carry the same time stamp.
  System::Call 'kernel32::WritePrivateProfileStringW(p 0, p 0, p 0, w "$INSTDIR\Shelvar.ini")'
  ${If} $0 = 0
    System::Free $SettingsBuf
    StrCpy $SettingsBuf 0
  ${EndIf}
FunctionEnd

Function RestoreSettings
  ${If} $SettingsBuf P<> 0
    System::Call 'kernel32::WritePrivateProfileSectionW(w "Settings", p $SettingsBuf, w "$INSTDIR\Shelvar.ini") i.r0'
    System::Call 'kernel32::WritePrivateProfileStringW(p 0, p 0, p 0, w "$INSTDIR\Shelvar.ini")'
    ${If} $0 = 0
      DetailPrint "Could not carry the [Settings] section over into Shelvar.ini"
      SetErrorLevel 3
    ${EndIf}
    System::Free $SettingsBuf
    StrCpy $SettingsBuf 0
  ${EndIf}
FunctionEnd

Section "Shelvar" SecMain
  SectionIn RO
  SetShellVarContext current

  Call StopAgent
  ${If} $0 = 0
    Abort
  ${EndIf}

  SetOutPath "$INSTDIR"
  Call SaveSettings
  File "${BINDIR}\${APP_EXE}"
  File "${BINDIR}\Shelvar.ini"
  File "${BINDIR}\Shelvar_Korean.ini"
  File "${BINDIR}\TraceViewer.exe"
  Call RestoreSettings
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${APP_EXE}"

  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${APP_EXE}"'

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Function .onInstSuccess
  ${If} ${Silent}
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/NOSTART" $R1
    ${If} ${Errors}
      Call StartAgent
    ${EndIf}
  ${EndIf}
FunctionEnd

; $3 is a drive text of the agent's letter list. $6 becomes "0" when the
; agent recorded a remote path for it (used_latter_path, entries "Y:\\host\share"
; joined by "|") and the profile now remembers the letter for another path:
; the user has mapped it since, and it is not ours to cancel. A letter without
; a recorded path (a list of an older version) is cancelled as it always was.
Function un.StillTheAgents
  StrCpy $6 "1"
  StrCpy $8 ""
  ReadRegStr $7 HKCU "${AGENT_KEY}" "used_latter_path"
  StrCpy $9 0
  ${Do}
    StrCpy $R0 $7 2 $9
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    StrCpy $R1 $9
    ${Do}
      StrCpy $R2 $7 1 $R1
      ${If} $R2 == ""
      ${OrIf} $R2 == "|"
        ${Break}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    ${If} $R0 == $3
      IntOp $R3 $R1 - $9
      IntOp $R3 $R3 - 2
      IntOp $R4 $9 + 2
      StrCpy $8 $7 $R3 $R4
      ${Break}
    ${EndIf}
    IntOp $9 $R1 + 1
  ${Loop}
  StrCpy $R1 ""
  ${If} $8 != ""
    StrCpy $R0 $3 1
    ReadRegStr $R1 HKCU "Network\$R0" "RemotePath"
    ; Remote paths compare without regard to case, as NSIS compares.
    ${If} $R1 != ""
    ${AndIf} $R1 != $8
      StrCpy $6 "0"
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current

  Call un.StopAgent
  ${If} $0 = 0
    Abort
  ${EndIf}

  ; An agent that stopped in order has emptied its letter list. Drives it
  ; left after a crash are still remembered in the profile, with the router's
  ; credentials; its next start would have cancelled them, and none will come.
  ReadRegStr $1 HKCU "${AGENT_KEY}" "used_latter"
  StrCpy $2 0
  ${Do}
    StrCpy $3 $1 2 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    StrCpy $4 $3 1 1
    ${If} $4 == ":"
      Call un.StillTheAgents
      ${If} $6 == "1"
        DetailPrint "Disconnecting $3"
        System::Call 'mpr::WNetCancelConnection2W(w r3, i 1, i 1) i.r5'
      ${Else}
        DetailPrint "Leaving $3: it connects $R1 now"
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 2
  ${Loop}

  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\Shelvar.ini"
  Delete "$INSTDIR\Shelvar_Korean.ini"
  Delete "$INSTDIR\TraceViewer.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"

  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "${AGENT_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Tarnic"
SectionEnd
