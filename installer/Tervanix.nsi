; The setup of Tervanix Shell: per user, without elevation, into %LOCALAPPDATA%\Programs\Tervanix.
; scripts/package runs makensis with:
;   /DVERSION=1.0.0  /DARCH=x86|x64  /DSTAGE=<folder with Tervanix.exe, tervanix-send.exe,
;   readme-ru.txt>  /DOUTFILE=<setup to write>  /DICON=<the program's icon>
Unicode true
!if "${ARCH}" == "x64"
  Target amd64-unicode
!endif
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define PRODUCT "Tervanix Shell"
!define PUBLISHER "Tervanix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tervanix"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Tervanix"
!define STORE_KEY "Software\Tervanix"
!define MAIN_WINDOW_CLASS "TfrmTervanixMain"
!define EXIT_MESSAGE "Tervanix.Exit"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tervanix"
BrandingText "${PRODUCT} ${VERSION}"

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\Tervanix.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить Tervanix Shell"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "${PUBLISHER}"

; Asks a running program to end as its "Выход" does and waits until its window and then its
; files are free; gives up after about 20 seconds.
!macro EndRunningProgram UN
Function ${UN}EndRunningProgram
  FindWindow $0 "${MAIN_WINDOW_CLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  System::Call 'user32::RegisterWindowMessageW(w "${EXIT_MESSAGE}") i .r1'
  System::Call 'user32::PostMessageW(p r0, i r1, p 0, p 0)'
  StrCpy $2 0
  ${Do}
    Sleep 100
    IntOp $2 $2 + 1
    FindWindow $0 "${MAIN_WINDOW_CLASS}"
    ${If} $0 == 0
    ${OrIf} $2 >= 200
      ${Break}
    ${EndIf}
  ${Loop}
  ; The window is gone; the process may still be saving: wait until its program file can be written.
  ${Do}
    ClearErrors
    FileOpen $3 "$INSTDIR\Tervanix.exe" a
    ${IfNot} ${Errors}
      FileClose $3
      ${Break}
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\Tervanix.exe"
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${LoopUntil} $2 >= 200
FunctionEnd
!macroend
!insertmacro EndRunningProgram ""
!insertmacro EndRunningProgram "un."

Section "-Программа" SecProgram
  SectionIn RO
  Call EndRunningProgram
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${STAGE}\Tervanix.exe"
  File "${STAGE}\tervanix-send.exe"
  File "${STAGE}\readme-ru.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Tervanix.exe" "" "$INSTDIR\Tervanix.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tervanix.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Запускать вместе с Windows" SecAutoStart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\Tervanix.exe"'
SectionEnd

Section "Установить расширение Проводника" SecExtension
  ; The program's own step: the extension is registered for this user alone, without elevation (only
  ; clearing a registration for the whole machine that an earlier version left asks for it, once
  ; the user agreed). It waits for the registration tool, whose exit code it returns.
  ClearErrors
  ExecWait '"$INSTDIR\Tervanix.exe" /install-extension' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "Не удалось установить расширение Проводника. Установите его позже кнопкой «Установить расширение» в окне «Настройки серверов»." /SD IDOK
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.EndRunningProgram
  ; The extension first, while the program that removes it is still there: its registration, then
  ; its unpacked DLLs (one that Explorer holds goes at the next logon).
  ${If} ${FileExists} "$INSTDIR\Tervanix.exe"
    ExecWait '"$INSTDIR\Tervanix.exe" /remove-extension'
  ${EndIf}
  Delete "$INSTDIR\Tervanix.exe"
  Delete "$INSTDIR\tervanix-send.exe"
  Delete "$INSTDIR\readme-ru.txt"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Удалить также список серверов и настройки программы?" /SD IDNO IDNO keep
    DeleteRegKey HKCU "${STORE_KEY}"
    Delete "$INSTDIR\tervanix.ini"
  keep:
  RMDir "$INSTDIR"
SectionEnd
