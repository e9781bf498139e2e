; The Windows installer of the Moisture Meter Programmer: one folder in Program Files with the
; programs, the libraries and plug-ins beside them and the licences, a Start-menu entry, an entry
; in "Apps & features" and an uninstaller, for every user of the PC. makensis (Debian's nsis)
; builds it from what `cmake --install` put in a staging folder; installer.cmake runs it with:
;   MMP_VERSION     the project's version, e.g. 1.06
;   MMP_VERSION_QUAD the same as four numbers for the version record, e.g. 1.6.0.0
;   MMP_OUTFILE     the installer to write
;   MMP_FILES       the generated script that installs each staged file
;   MMP_REMOVE      the generated script that removes them again, deepest first
;   MMP_SIZE_KB     what the installed files take, in KiB
;   MMP_ICON        the program's icon
;   MMP_LICENCES    the notice on the licences of the libraries (shown before the folder page)
;   MMP_WINDOW      defined when the window is among the staged files

Unicode true
; The programs are 64-bit: so is the installer, which then sees the 64-bit Program Files and
; registry without redirection.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
; Per-machine: Program Files and HKLM need an administrator.
RequestExecutionLevel admin

!include LogicLib.nsh
!include MUI2.nsh

!define PRODUCT "Moisture Meter Programmer"
!define PUBLISHER "VELMOR"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MoistureMeterProgrammer"
!define WINDOW "moisture-meter-programmer.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT} ${MMP_VERSION}"
OutFile "${MMP_OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; Another installation goes where the last one went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${MMP_VERSION}"
ShowInstDetails show
ShowUninstDetails show

; The programs' own version record names no copyright holder: neither does the installer's.
!pragma warning disable 9100
VIProductVersion "${MMP_VERSION_QUAD}"
VIFileVersion "${MMP_VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${MMP_VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${MMP_VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${MMP_VERSION}"

!define MUI_ICON "${MMP_ICON}"
!define MUI_UNICON "${MMP_ICON}"
!define MUI_ABORTWARNING

; The libraries' licences are a notice, not terms to accept: the page goes on with "Next".
!define MUI_PAGE_HEADER_TEXT "Licences"
!define MUI_PAGE_HEADER_SUBTEXT "The libraries that come with ${PRODUCT} and their licences."
!define MUI_LICENSEPAGE_TEXT_TOP "The full texts are installed in the folder licences."
!define MUI_LICENSEPAGE_TEXT_BOTTOM " "
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${MMP_LICENCES}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; No "Run" box on the last page: started from here, the program would run as the administrator
; that the installer runs as, not as the user who will work with it.
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Refuses to go on without an administrator's rights (UAC switched off, or a standard user's
; token): writing half of an installation would fail late and leave it broken.
!macro MMP_REQUIRE_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP "${PRODUCT} is installed for all users of this PC: please run this as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  !insertmacro MMP_REQUIRE_ADMIN
FunctionEnd

Section "${PRODUCT}"
  ; An earlier installation is removed by its own uninstaller first, so that no file it had and
  ; this version has not stays behind. _?= runs the uninstaller where it is and waits for it.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\Uninstall.exe"
    DetailPrint "Removing the installation in $0"
    ExecWait '"$0\Uninstall.exe" /S _?=$0'
    Delete "$0\Uninstall.exe"
    RMDir "$0"
  ${EndIf}

  SetOverwrite on
  !include "${MMP_FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  !ifdef MMP_WINDOW
    CreateShortcut "${SHORTCUT}" "$INSTDIR\${WINDOW}" "" "$INSTDIR\${WINDOW}" 0
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${WINDOW}",0'
  !else
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\Uninstall.exe",0'
  !endif
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${MMP_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${MMP_SIZE_KB}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext all
  !insertmacro MMP_REQUIRE_ADMIN
FunctionEnd

; A folder of the installation goes when it is empty, or at the restart when a file in it
; does (the reboot flag is set); one that still holds what someone else put there stays, and
; is not left to the restart either, which would only fail on it.
!macro MMP_REMOVE_FOLDER FOLDER
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "${FOLDER}"
  ${Else}
    RMDir "${FOLDER}"
  ${EndIf}
!macroend

; Removes the files the installer put there, one by one, never the folder with whatever else
; is in it: the folder may be one that the person chose and that holds files of their own.
; A file in use (the program still running) goes at the next restart.
Section "Uninstall"
  Delete "${SHORTCUT}"
  !include "${MMP_REMOVE}"
  Delete "$INSTDIR\Uninstall.exe"
  !insertmacro MMP_REMOVE_FOLDER "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The window's settings key (its shared history), which Qt makes as the window starts: gone
  ; when it is empty, kept with whatever the person set in it.
  DeleteRegKey /ifempty HKCU "Software\VELMOR\Moisture Meter Programmer"
  DeleteRegKey /ifempty HKCU "Software\VELMOR"
  ${If} ${RebootFlag}
    MessageBox MB_ICONINFORMATION "Some files of ${PRODUCT} were in use: they are removed when Windows restarts." /SD IDOK
  ${EndIf}
SectionEnd
