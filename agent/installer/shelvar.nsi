; Setup of the Shelvar tray agent, in one of two modes:
;   for all users: elevated, into Program Files, the logon start and the
;     uninstall entry under HKLM, and an inbound firewall rule that lets the
;     router's multicast reply reach the agent;
;   for the current user: no administrator rights, everything under the
;     user's own profile and HKCU; the first start of the agent meets the
;     firewall's prompt instead.
;
; makensis -DVERSION=1.2.3 -DVERSION4=1.2.3.0 -DBINDIR=<dir with the built files>
;          -DOUTFILE=<setup.exe> [-DICON=<.ico>] [-DELEVATION_DOUBLE] shelvar.nsi
;
; Setup:     /S silent, /ALLUSERS or /CURRENTUSER chooses the mode without the
;            page that asks (silent without either: the current user, which
;            needs no elevation), /NOSTART (with /S) leaves the agent stopped,
;            /D=<dir> (the last argument, without quotes).
;            Exit codes: 0 all went well; 1 failed or cancelled; 2 /ALLUSERS
;            with /CURRENTUSER; 3 the [Settings] section was not carried over;
;            4 the firewall rule could not be added; 5 the per-user
;            installation could not be removed; 6 the folder for all users
;            exists and holds files of others; 1223 elevation refused. The
;            elevated copy's code is the code of the setup that started it.
;            The agent never starts from an administrator's token: a setup that
;            runs elevated or as SYSTEM leaves it to the next logon (and says so
;            on its finish page), with exit code 0 when all else went well.
; Uninstall: /S silent; it removes the mode it finds.
;
; ELEVATION_DOUBLE builds the setup for the tests: Wine gives every process an
; administrator's token, so whether this process is elevated comes from
; SHELVAR_SETUP_TOKEN ("elevated", else a standard user's), the elevation step
; starts the copy without "runas" and with SHELVAR_SETUP_TOKEN=elevated
; (SHELVAR_SETUP_ELEVATION=refuse: as if refused), and each run appends its
; command line to the file SHELVAR_SETUP_LOG names.
; NSIS takes everything after " /D=" as the folder and cuts it off $CMDLINE.

!ifndef VERSION | VERSION4 | BINDIR | OUTFILE
  !error "VERSION, VERSION4, BINDIR and OUTFILE come from the build"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
; Elevation is asked for only when the per-machine mode is chosen.
RequestExecutionLevel user

!define PRODUCT "Shelvar"
!define PUBLISHER "Tarnic"
!define APP_EXE "Shelvar.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Shelvar"
!define AGENT_KEY "Software\Tarnic\Shelvar"
; The router's reply is a multicast datagram to the agent's discovery port:
; unsolicited inbound traffic to the firewall, which lets through only unicast
; answers to multicast.
!define FIREWALL_RULE "Shelvar"
!define DISCOVERY_PORT 14677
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
; No InstallDir: the mode decides the folder (ApplyMode), unless /D= names one.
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
!include nsDialogs.nsh

; The mode: "1" for all users, "0" for the current user, empty until chosen.
Var AllUsers
; The folder that /D= named, empty when the mode picks it.
Var CustomDir
Var FinishText
Var ModeRadioAll
Var ModeRadioUser

; "1" in the copy that the setup started elevated for the per-machine mode.
Var Elevated
; "1" when this process holds an administrator's token (IsElevated).
Var AdminToken


!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!define MUI_FINISHPAGE_TEXT "$FinishText"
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

LangString ModeTitle ${LANG_ENGLISH} "Installation mode"
LangString ModeTitle ${LANG_TRADCHINESE} "安裝模式"
LangString ModeTitle ${LANG_SIMPCHINESE} "安装模式"
LangString ModeTitle ${LANG_JAPANESE} "インストール モード"
LangString ModeTitle ${LANG_KOREAN} "설치 모드"
LangString ModeTitle ${LANG_DUTCH} "Installatiemodus"
LangString ModeTitle ${LANG_FRENCH} "Mode d'installation"
LangString ModeTitle ${LANG_GERMAN} "Installationsart"
LangString ModeTitle ${LANG_ITALIAN} "Modalità di installazione"
LangString ModeTitle ${LANG_SPANISH} "Modo de instalación"

LangString ModeSubtitle ${LANG_ENGLISH} "Choose who can use Shelvar on this PC."
LangString ModeSubtitle ${LANG_TRADCHINESE} "選擇這台電腦上誰可以使用 Shelvar。"
LangString ModeSubtitle ${LANG_SIMPCHINESE} "选择这台电脑上谁可以使用 Shelvar。"
LangString ModeSubtitle ${LANG_JAPANESE} "この PC で Shelvar を使えるユーザーを選んでください。"
LangString ModeSubtitle ${LANG_KOREAN} "이 PC에서 Shelvar를 사용할 사용자를 선택하십시오."
LangString ModeSubtitle ${LANG_DUTCH} "Kies wie Shelvar op deze pc kan gebruiken."
LangString ModeSubtitle ${LANG_FRENCH} "Choisissez qui peut utiliser Shelvar sur ce PC."
LangString ModeSubtitle ${LANG_GERMAN} "Wählen Sie, wer Shelvar auf diesem PC verwenden kann."
LangString ModeSubtitle ${LANG_ITALIAN} "Scegli chi può usare Shelvar su questo PC."
LangString ModeSubtitle ${LANG_SPANISH} "Elija quién puede usar Shelvar en este equipo."

LangString ModeAllUsers ${LANG_ENGLISH} "Install for all users (recommended)"
LangString ModeAllUsers ${LANG_TRADCHINESE} "為所有使用者安裝（建議）"
LangString ModeAllUsers ${LANG_SIMPCHINESE} "为所有用户安装（推荐）"
LangString ModeAllUsers ${LANG_JAPANESE} "すべてのユーザー用にインストールする (推奨)"
LangString ModeAllUsers ${LANG_KOREAN} "모든 사용자용으로 설치(권장)"
LangString ModeAllUsers ${LANG_DUTCH} "Installeren voor alle gebruikers (aanbevolen)"
LangString ModeAllUsers ${LANG_FRENCH} "Installer pour tous les utilisateurs (recommandé)"
LangString ModeAllUsers ${LANG_GERMAN} "Für alle Benutzer installieren (empfohlen)"
LangString ModeAllUsers ${LANG_ITALIAN} "Installa per tutti gli utenti (consigliato)"
LangString ModeAllUsers ${LANG_SPANISH} "Instalar para todos los usuarios (recomendado)"

LangString ModeAllUsersInfo ${LANG_ENGLISH} "Needs administrator rights. Installs into Program Files and lets the router's answers through Windows Firewall on private and domain networks."
LangString ModeAllUsersInfo ${LANG_TRADCHINESE} "需要系統管理員權限。安裝到 Program Files，並讓路由器的回應在私人和網域網路上通過 Windows 防火牆。"
LangString ModeAllUsersInfo ${LANG_SIMPCHINESE} "需要管理员权限。安装到 Program Files，并允许路由器的应答在专用网络和域网络上通过 Windows 防火墙。"
LangString ModeAllUsersInfo ${LANG_JAPANESE} "管理者権限が必要です。Program Files にインストールし、プライベート ネットワークとドメイン ネットワークでルーターの応答が Windows ファイアウォールを通過できるようにします。"
LangString ModeAllUsersInfo ${LANG_KOREAN} "관리자 권한이 필요합니다. Program Files에 설치하고, 개인 및 도메인 네트워크에서 공유기의 응답이 Windows 방화벽을 통과하도록 허용합니다."
LangString ModeAllUsersInfo ${LANG_DUTCH} "Vereist beheerdersrechten. Installeert in Program Files en laat de antwoorden van de router door Windows Firewall op particuliere netwerken en domeinnetwerken."
LangString ModeAllUsersInfo ${LANG_FRENCH} "Nécessite des droits d'administrateur. Installe dans Program Files et laisse passer les réponses du routeur par le Pare-feu Windows sur les réseaux privés et de domaine."
LangString ModeAllUsersInfo ${LANG_GERMAN} "Erfordert Administratorrechte. Installiert in Program Files und lässt die Antworten des Routers in privaten und Domänennetzwerken durch die Windows-Firewall."
LangString ModeAllUsersInfo ${LANG_ITALIAN} "Richiede diritti di amministratore. Installa in Program Files e lascia passare le risposte del router attraverso Windows Firewall sulle reti private e di dominio."
LangString ModeAllUsersInfo ${LANG_SPANISH} "Requiere derechos de administrador. Instala en Program Files y deja pasar las respuestas del router por el Firewall de Windows en redes privadas y de dominio."

LangString ModeCurrentUser ${LANG_ENGLISH} "Install just for me"
LangString ModeCurrentUser ${LANG_TRADCHINESE} "只為我安裝"
LangString ModeCurrentUser ${LANG_SIMPCHINESE} "仅为我安装"
LangString ModeCurrentUser ${LANG_JAPANESE} "自分だけにインストールする"
LangString ModeCurrentUser ${LANG_KOREAN} "나만 사용하도록 설치"
LangString ModeCurrentUser ${LANG_DUTCH} "Alleen voor mij installeren"
LangString ModeCurrentUser ${LANG_FRENCH} "Installer uniquement pour moi"
LangString ModeCurrentUser ${LANG_GERMAN} "Nur für mich installieren"
LangString ModeCurrentUser ${LANG_ITALIAN} "Installa solo per me"
LangString ModeCurrentUser ${LANG_SPANISH} "Instalar solo para mí"

LangString ModeCurrentUserInfo ${LANG_ENGLISH} "No administrator rights needed. Windows Firewall will ask at the first start."
LangString ModeCurrentUserInfo ${LANG_TRADCHINESE} "不需要系統管理員權限。第一次啟動時 Windows 防火牆會詢問。"
LangString ModeCurrentUserInfo ${LANG_SIMPCHINESE} "不需要管理员权限。首次启动时 Windows 防火墙会询问。"
LangString ModeCurrentUserInfo ${LANG_JAPANESE} "管理者権限は不要です。初回起動時に Windows ファイアウォールの確認が表示されます。"
LangString ModeCurrentUserInfo ${LANG_KOREAN} "관리자 권한이 필요하지 않습니다. 처음 시작할 때 Windows 방화벽이 확인을 요청합니다."
LangString ModeCurrentUserInfo ${LANG_DUTCH} "Geen beheerdersrechten nodig. Windows Firewall vraagt het bij de eerste start."
LangString ModeCurrentUserInfo ${LANG_FRENCH} "Aucun droit d'administrateur nécessaire. Le Pare-feu Windows posera la question au premier démarrage."
LangString ModeCurrentUserInfo ${LANG_GERMAN} "Keine Administratorrechte nötig. Die Windows-Firewall fragt beim ersten Start nach."
LangString ModeCurrentUserInfo ${LANG_ITALIAN} "Non servono diritti di amministratore. Windows Firewall lo chiederà al primo avvio."
LangString ModeCurrentUserInfo ${LANG_SPANISH} "No requiere derechos de administrador. El Firewall de Windows preguntará en el primer inicio."

LangString FirewallNote ${LANG_ENGLISH} "When Shelvar first starts, Windows Firewall may ask whether to let it communicate on your networks. Allow it on private networks: Shelvar finds the router by its answers on the local network and cannot hear them while the firewall blocks them. Allowing needs an administrator; to avoid the question, install Shelvar for all users."
LangString FirewallNote ${LANG_TRADCHINESE} "Shelvar 第一次啟動時，Windows 防火牆可能會詢問是否允許它在網路上通訊。請在私人網路上允許：Shelvar 透過區域網路上路由器的回應來找到路由器，防火牆封鎖時就收不到回應。允許需要系統管理員；若要避免這個詢問，請為所有使用者安裝 Shelvar。"
LangString FirewallNote ${LANG_SIMPCHINESE} "Shelvar 首次启动时，Windows 防火墙可能会询问是否允许它在网络上通信。请在专用网络上允许：Shelvar 通过路由器在局域网上的应答找到路由器，防火墙阻止时就收不到应答。允许需要管理员；若要避免此询问，请为所有用户安装 Shelvar。"
LangString FirewallNote ${LANG_JAPANESE} "Shelvar の初回起動時に、Windows ファイアウォールがネットワークでの通信を許可するか確認することがあります。プライベート ネットワークで許可してください。Shelvar はローカル ネットワーク上のルーターの応答でルーターを見つけるため、ファイアウォールがブロックしている間はルーターを見つけられません。許可には管理者が必要です。この確認を避けるには、すべてのユーザー用にインストールしてください。"
LangString FirewallNote ${LANG_KOREAN} "Shelvar를 처음 시작하면 Windows 방화벽이 네트워크에서 통신을 허용할지 물을 수 있습니다. 개인 네트워크에서 허용하십시오. Shelvar는 로컬 네트워크에서 공유기의 응답으로 공유기를 찾으며, 방화벽이 차단하는 동안에는 응답을 받을 수 없습니다. 허용하려면 관리자 권한이 필요합니다. 이 확인을 피하려면 모든 사용자용으로 설치하십시오."
LangString FirewallNote ${LANG_DUTCH} "Bij de eerste start kan Windows Firewall vragen of Shelvar op uw netwerken mag communiceren. Sta het toe op particuliere netwerken: Shelvar vindt de router aan zijn antwoorden op het lokale netwerk en hoort die niet zolang de firewall ze blokkeert. Toestaan vereist een beheerder; installeer Shelvar voor alle gebruikers om deze vraag te vermijden."
LangString FirewallNote ${LANG_FRENCH} "Au premier démarrage de Shelvar, le Pare-feu Windows peut demander s'il doit l'autoriser à communiquer sur vos réseaux. Autorisez-le sur les réseaux privés : Shelvar trouve le routeur grâce à ses réponses sur le réseau local et ne les reçoit pas tant que le pare-feu les bloque. L'autorisation nécessite un administrateur ; pour éviter cette question, installez Shelvar pour tous les utilisateurs."
LangString FirewallNote ${LANG_GERMAN} "Beim ersten Start von Shelvar fragt die Windows-Firewall möglicherweise, ob es in Ihren Netzwerken kommunizieren darf. Erlauben Sie es in privaten Netzwerken: Shelvar findet den Router an seinen Antworten im lokalen Netzwerk und hört sie nicht, solange die Firewall sie blockiert. Das Erlauben erfordert einen Administrator; um diese Frage zu vermeiden, installieren Sie Shelvar für alle Benutzer."
LangString FirewallNote ${LANG_ITALIAN} "Al primo avvio di Shelvar, Windows Firewall può chiedere se consentirgli di comunicare sulle tue reti. Consentilo sulle reti private: Shelvar trova il router dalle sue risposte sulla rete locale e non le riceve finché il firewall le blocca. Per consentirlo serve un amministratore; per evitare la domanda, installa Shelvar per tutti gli utenti."
LangString FirewallNote ${LANG_SPANISH} "Al iniciarse Shelvar por primera vez, el Firewall de Windows puede preguntar si permite que se comunique en sus redes. Permítalo en las redes privadas: Shelvar encuentra el router por sus respuestas en la red local y no las recibe mientras el firewall las bloquea. Permitirlo requiere un administrador; para evitar la pregunta, instale Shelvar para todos los usuarios."

LangString ModeConflict ${LANG_ENGLISH} "/ALLUSERS and /CURRENTUSER cannot be used together."
LangString ModeConflict ${LANG_TRADCHINESE} "/ALLUSERS 和 /CURRENTUSER 不能同時使用。"
LangString ModeConflict ${LANG_SIMPCHINESE} "/ALLUSERS 和 /CURRENTUSER 不能同时使用。"
LangString ModeConflict ${LANG_JAPANESE} "/ALLUSERS と /CURRENTUSER は同時に指定できません。"
LangString ModeConflict ${LANG_KOREAN} "/ALLUSERS와 /CURRENTUSER는 함께 사용할 수 없습니다."
LangString ModeConflict ${LANG_DUTCH} "/ALLUSERS en /CURRENTUSER kunnen niet samen worden gebruikt."
LangString ModeConflict ${LANG_FRENCH} "/ALLUSERS et /CURRENTUSER ne peuvent pas être utilisés ensemble."
LangString ModeConflict ${LANG_GERMAN} "/ALLUSERS und /CURRENTUSER können nicht zusammen verwendet werden."
LangString ModeConflict ${LANG_ITALIAN} "/ALLUSERS e /CURRENTUSER non possono essere usati insieme."
LangString ModeConflict ${LANG_SPANISH} "/ALLUSERS y /CURRENTUSER no se pueden usar juntos."

LangString StartsAtLogon ${LANG_ENGLISH} "Setup ran with administrator rights, so it did not start Shelvar: Shelvar must run as you. It starts at your next logon; to start it now, open Shelvar from the Start menu."
LangString StartsAtLogon ${LANG_TRADCHINESE} "安裝程式以系統管理員權限執行，因此未啟動 Shelvar：Shelvar 必須以您的身分執行。它會在您下次登入時啟動；若要立即啟動，請從 [開始] 功能表開啟 Shelvar。"
LangString StartsAtLogon ${LANG_SIMPCHINESE} "安装程序以管理员权限运行，因此未启动 Shelvar：Shelvar 必须以您的身份运行。它将在您下次登录时启动；若要立即启动，请从“开始”菜单打开 Shelvar。"
LangString StartsAtLogon ${LANG_JAPANESE} "セットアップは管理者権限で実行されたため、Shelvar を起動しませんでした。Shelvar はあなた自身として実行する必要があります。次回のサインイン時に起動します。今すぐ起動するには、スタート メニューから Shelvar を開いてください。"
LangString StartsAtLogon ${LANG_KOREAN} "설치 프로그램이 관리자 권한으로 실행되어 Shelvar를 시작하지 않았습니다. Shelvar는 사용자 본인의 권한으로 실행되어야 합니다. 다음 로그온 때 시작되며, 지금 시작하려면 시작 메뉴에서 Shelvar를 여십시오."
LangString StartsAtLogon ${LANG_DUTCH} "Setup is uitgevoerd met beheerdersrechten en heeft Shelvar daarom niet gestart: Shelvar moet als uzelf worden uitgevoerd. Het start bij uw volgende aanmelding; open Shelvar via het menu Start om het nu te starten."
LangString StartsAtLogon ${LANG_FRENCH} "Le programme d'installation s'est exécuté avec des droits d'administrateur et n'a donc pas démarré Shelvar : Shelvar doit s'exécuter sous votre compte. Il démarrera à votre prochaine ouverture de session ; pour le démarrer maintenant, ouvrez Shelvar depuis le menu Démarrer."
LangString StartsAtLogon ${LANG_GERMAN} "Setup wurde mit Administratorrechten ausgeführt und hat Shelvar deshalb nicht gestartet: Shelvar muss als Sie selbst laufen. Es startet bei Ihrer nächsten Anmeldung; um es jetzt zu starten, öffnen Sie Shelvar über das Startmenü."
LangString StartsAtLogon ${LANG_ITALIAN} "Il programma di installazione è stato eseguito con diritti di amministratore e quindi non ha avviato Shelvar: Shelvar deve essere eseguito come te. Si avvierà al prossimo accesso; per avviarlo ora, apri Shelvar dal menu Start."
LangString StartsAtLogon ${LANG_SPANISH} "El programa de instalación se ejecutó con derechos de administrador, por lo que no inició Shelvar: Shelvar debe ejecutarse con su usuario. Se iniciará en su próximo inicio de sesión; para iniciarlo ahora, abra Shelvar desde el menú Inicio."

LangString FolderNotFit ${LANG_ENGLISH} "$INSTDIR already holds files of other programs or users. Shelvar for all users starts at every user's logon, so its folder must be one that only administrators can change. Choose a new folder, or the one under Program Files."
LangString FolderNotFit ${LANG_TRADCHINESE} "$INSTDIR 已包含其他程式或使用者的檔案。為所有使用者安裝的 Shelvar 會在每位使用者登入時啟動，因此其資料夾必須只有系統管理員能變更。請選擇新的資料夾，或 Program Files 下的資料夾。"
LangString FolderNotFit ${LANG_SIMPCHINESE} "$INSTDIR 已包含其他程序或用户的文件。为所有用户安装的 Shelvar 会在每位用户登录时启动，因此其文件夹必须只有管理员才能更改。请选择新的文件夹，或 Program Files 下的文件夹。"
LangString FolderNotFit ${LANG_JAPANESE} "$INSTDIR には既に他のプログラムやユーザーのファイルがあります。すべてのユーザー用の Shelvar はすべてのユーザーのサインイン時に起動するため、そのフォルダーは管理者だけが変更できるものでなければなりません。新しいフォルダーか、Program Files の下のフォルダーを選んでください。"
LangString FolderNotFit ${LANG_KOREAN} "$INSTDIR에 이미 다른 프로그램이나 사용자의 파일이 있습니다. 모든 사용자용 Shelvar는 모든 사용자의 로그온 때 시작되므로, 그 폴더는 관리자만 변경할 수 있어야 합니다. 새 폴더나 Program Files 아래의 폴더를 선택하십시오."
LangString FolderNotFit ${LANG_DUTCH} "$INSTDIR bevat al bestanden van andere programma's of gebruikers. Shelvar voor alle gebruikers start bij de aanmelding van elke gebruiker, dus de map moet er een zijn die alleen beheerders kunnen wijzigen. Kies een nieuwe map of de map onder Program Files."
LangString FolderNotFit ${LANG_FRENCH} "$INSTDIR contient déjà des fichiers d'autres programmes ou utilisateurs. Shelvar pour tous les utilisateurs démarre à l'ouverture de session de chaque utilisateur : son dossier doit être modifiable par les seuls administrateurs. Choisissez un nouveau dossier, ou celui sous Program Files."
LangString FolderNotFit ${LANG_GERMAN} "$INSTDIR enthält bereits Dateien anderer Programme oder Benutzer. Shelvar für alle Benutzer startet bei der Anmeldung jedes Benutzers, daher muss sein Ordner einer sein, den nur Administratoren ändern können. Wählen Sie einen neuen Ordner oder den unter Program Files."
LangString FolderNotFit ${LANG_ITALIAN} "$INSTDIR contiene già file di altri programmi o utenti. Shelvar per tutti gli utenti si avvia all'accesso di ogni utente, quindi la sua cartella deve poter essere modificata solo dagli amministratori. Scegli una nuova cartella o quella in Program Files."
LangString FolderNotFit ${LANG_SPANISH} "$INSTDIR ya contiene archivos de otros programas o usuarios. Shelvar para todos los usuarios se inicia al iniciar sesión cada usuario, por lo que su carpeta debe ser una que solo los administradores puedan cambiar. Elija una carpeta nueva o la de Program Files."

; Whether this process holds an administrator's token: elevated, UAC off, or
; SYSTEM (as a deployment tool runs it). Sets $AdminToken to "1" or "0".
!macro DEFINE_IS_ELEVATED un
Function ${un}IsElevated
  Push $0
!ifdef ELEVATION_DOUBLE
  ReadEnvStr $0 SHELVAR_SETUP_TOKEN
  ${If} $0 == "elevated"
!else
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
!endif
    StrCpy $AdminToken 1
  ${Else}
    StrCpy $AdminToken 0
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_IS_ELEVATED ""
!insertmacro DEFINE_IS_ELEVATED "un."

; Runs this program again, elevated, with the arguments in $1, and waits for
; it. $0 becomes its exit code: the elevated copy's result is this setup's. A
; refused or cancelled elevation gives 1223 (ERROR_CANCELLED).
!macro DEFINE_RUN_ELEVATED un
Function ${un}RunElevated
  Push $2
  Push $3
  Push $4
!ifdef ELEVATION_DOUBLE
  ReadEnvStr $0 SHELVAR_SETUP_ELEVATION
  ${If} $0 == "refuse"
    StrCpy $0 1223
    Goto elevation_done
  ${EndIf}
  System::Call 'kernel32::SetEnvironmentVariableW(w "SHELVAR_SETUP_TOKEN", w "elevated")'
  StrCpy $3 "open"
!else
  StrCpy $3 "runas"
!endif
  ; SHELLEXECUTEINFOW of 64-bit Windows, its padding spelled out:
  ; SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC, SW_SHOWNORMAL.
  System::Call '*(i 112, i 0x140, p $HWNDPARENT, w r3, w "$EXEPATH", w r1, p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p.r2'
  System::Call 'shell32::ShellExecuteExW(p r2) i.r0 ?e'
  Pop $4
  ${If} $0 = 0
    StrCpy $0 $4
  ${Else}
    System::Call '*$2(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r3)'
    System::Call 'kernel32::WaitForSingleObject(p r3, i -1)'
    StrCpy $0 1
    System::Call 'kernel32::GetExitCodeProcess(p r3, *i .r0)'
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  System::Free $2
!ifdef ELEVATION_DOUBLE
  System::Call 'kernel32::SetEnvironmentVariableW(w "SHELVAR_SETUP_TOKEN", p 0)'
elevation_done:
!endif
  Pop $4
  Pop $3
  Pop $2
FunctionEnd
!macroend
!insertmacro DEFINE_RUN_ELEVATED ""
!insertmacro DEFINE_RUN_ELEVATED "un."

; $1 without its /D= argument: NSIS takes the rest of the line after /D= as
; the folder, so nothing may follow it, and the elevated copy gets it last.
Function CutFolderArgument
  Push $2
  Push $3
  StrCpy $2 0
  ${Do}
    StrCpy $3 $1 3 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $3 == "/D="
      ${If} $2 = 0
        StrCpy $1 ""
        ${Break}
      ${EndIf}
      IntOp $3 $2 - 1
      StrCpy $3 $1 1 $3
      ${If} $3 == " "
        IntOp $3 $2 - 1
        StrCpy $1 $1 $3
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  Pop $3
  Pop $2
FunctionEnd

; The per-machine mode writes to Program Files and HKLM. Without an
; administrator's token the setup starts itself again elevated with the same
; choices ($1), waits for that copy, and ends with its exit code; the copy does
; the work. This setup, as the user, then removes the user's own per-user
; installation and starts the agent: an elevated agent's drives would belong to
; the elevated logon session, which Explorer does not see.
Function ElevateOrQuit
  ${If} $AdminToken == 1
    Return
  ${EndIf}
  HideWindow
  Call RunElevated
  ${If} $0 = 0
  ${OrIf} $0 = 3
  ${OrIf} $0 = 4
    ; The copy may have installed elsewhere than asked (its folder page).
    ReadRegStr $2 HKLM "${UNINST_KEY}" "DisplayVersion"
    ReadRegStr $INSTDIR HKLM "${UNINST_KEY}" "InstallLocation"
    ${If} $2 != "${VERSION}"
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  ${If} $0 = 0
  ${OrIf} $0 = 3
  ${OrIf} $0 = 4
    Call RemovePerUserInstallation
    ${If} $2 != 0
    ${AndIf} $0 = 0
      StrCpy $0 5
    ${EndIf}
    ${GetParameters} $2
    ClearErrors
    ${GetOptions} $2 "/NOSTART" $2
    ${If} ${Errors}
      Call StartAgent
    ${EndIf}
  ${EndIf}
  SetErrorLevel $0
  Quit
FunctionEnd

Function un.ElevateOrQuit
  ${If} $AdminToken == 1
    Return
  ${EndIf}
  HideWindow
  Call un.RunElevated
  SetErrorLevel $0
  Quit
FunctionEnd

Function .onInit
!ifdef ELEVATION_DOUBLE
  ReadEnvStr $R0 SHELVAR_SETUP_LOG
  ${If} $R0 != ""
    FileOpen $R1 $R0 a
    FileSeek $R1 0 END
    ; The line as Windows passed it: NSIS cuts /D= off $CMDLINE.
    System::Call 'kernel32::GetCommandLineW() w.R2'
    FileWrite $R1 "$R2$\r$\n"
    FileClose $R1
  ${EndIf}
!endif
  Call IsElevated
  ${GetParameters} $R0
  StrCpy $AllUsers ""
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/CURRENTUSER" $R1
  ${IfNot} ${Errors}
    ${If} $AllUsers == 1
      MessageBox MB_OK|MB_ICONSTOP "$(ModeConflict)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $AllUsers 0
  ${EndIf}
  ; A silent setup that names no mode keeps to what needs no elevation.
  ${If} $AllUsers == ""
  ${AndIf} ${Silent}
    StrCpy $AllUsers 0
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ELEVATED" $R1
  ${If} ${Errors}
    StrCpy $Elevated 0
  ${Else}
    StrCpy $Elevated 1
  ${EndIf}
  StrCpy $CustomDir $INSTDIR
  ${If} $AllUsers != ""
    Call ApplyMode
  ${EndIf}
FunctionEnd

; Sets the shell context and the folder of the chosen mode; a folder named
; by /D= or an earlier installation of the same mode wins.
Function ApplyMode
  SetShellVarContext current
  ${If} $AllUsers == 1
    ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
    StrCpy $1 "$PROGRAMFILES64\${PRODUCT}"
  ${Else}
    ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
    StrCpy $1 "$LOCALAPPDATA\Programs\${PRODUCT}"
  ${EndIf}
  ${If} $CustomDir != ""
    StrCpy $INSTDIR $CustomDir
  ${ElseIf} $0 != ""
    StrCpy $INSTDIR $0
  ${Else}
    StrCpy $INSTDIR $1
  ${EndIf}
  ${If} $AllUsers == 1
    SetShellVarContext all
    ${GetParameters} $1
    Call CutFolderArgument
    ClearErrors
    ${GetOptions} $1 "/ALLUSERS" $2
    ${If} ${Errors}
      StrCpy $1 "$1 /ALLUSERS"
    ${EndIf}
    StrCpy $1 "$1 /ELEVATED"
    ${If} $CustomDir != ""
      StrCpy $1 "$1 /D=$CustomDir"
    ${EndIf}
    Call ElevateOrQuit
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ; The setup that asked for elevation starts the agent once this copy ends;
  ; an elevated setup that nobody started leaves it to the next logon.
  ${If} $Elevated == 1
  ${OrIf} $AdminToken == 1
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

Function ModePage
  ${If} $AllUsers != ""
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "$(ModeTitle)" "$(ModeSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 8u 100% 12u "$(ModeAllUsers)"
  Pop $ModeRadioAll
  ${NSD_AddStyle} $ModeRadioAll ${WS_GROUP}
  ${NSD_CreateLabel} 12u 22u -12u 28u "$(ModeAllUsersInfo)"
  Pop $0
  ${NSD_CreateRadioButton} 0 60u 100% 12u "$(ModeCurrentUser)"
  Pop $ModeRadioUser
  ${NSD_CreateLabel} 12u 74u -12u 28u "$(ModeCurrentUserInfo)"
  Pop $0
  ; An upgrade of a per-user installation offers its own mode first.
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $1 == ""
    ${NSD_Check} $ModeRadioUser
  ${Else}
    ${NSD_Check} $ModeRadioAll
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeRadioAll $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call ApplyMode
FunctionEnd

Function FinishPagePre
  StrCpy $FinishText "$(MUI_TEXT_FINISH_INFO_TEXT)"
  ${If} $AllUsers != 1
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(FirewallNote)"
  ${EndIf}
  ${If} $Elevated != 1
  ${AndIf} $AdminToken == 1
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(StartsAtLogon)"
  ${EndIf}
FunctionEnd

; netsh is the firewall's own command-line front end, present on every
; Windows since Vista.
!macro DEFINE_REMOVE_FIREWALL_RULE un
Function ${un}RemoveFirewallRule
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
FunctionEnd
!macroend
!insertmacro DEFINE_REMOVE_FIREWALL_RULE ""
!insertmacro DEFINE_REMOVE_FIREWALL_RULE "un."

Function AddFirewallRule
  ; An upgrade replaces the rule instead of adding a second one.
  Call RemoveFirewallRule
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${APP_EXE}" protocol=UDP localport=${DISCOVERY_PORT} profile=private,domain enable=yes'
  Pop $0
  ${If} $0 != 0
    DetailPrint "Could not add the firewall rule for ${APP_EXE} (netsh: $0)"
    SetErrorLevel 4
  ${EndIf}
FunctionEnd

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

; Never from an administrator's token: the agent's drives would belong to
; that token's logon session, and its instance mutex would lock out the user's
; own agent at the next logon. The logon start runs it as the user.
Function StartAgent
  ${If} $Elevated == 1
    Return
  ${EndIf}
  ${If} $AdminToken == 1
    DetailPrint "${PRODUCT} starts at the next logon: this setup runs with administrator rights"
    Return
  ${EndIf}
  Exec '"$INSTDIR\${APP_EXE}"'
FunctionEnd

; The per-user installation of the user who runs this setup gives way to the
; one for all users: both would start at logon, and the older per-user copy
; could win the instance mutex, without the firewall rule. Its own uninstaller
; stops its agent in order and removes its files, logon start and entry.
; $2 becomes 0 when none is left, else the uninstaller's code.
Function RemovePerUserInstallation
  Push $3
  StrCpy $2 0
  ReadRegStr $3 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $3 == ""
  ${OrIf} $3 == $INSTDIR
    Pop $3
    Return
  ${EndIf}
  DetailPrint "Removing the installation for $3 only"
  ClearErrors
  ${If} ${FileExists} "$3\Uninstall.exe"
    ExecWait '"$3\Uninstall.exe" /S _?=$3' $2
  ${Else}
    SetErrors
  ${EndIf}
  ${If} ${Errors}
    StrCpy $2 1
  ${EndIf}
  ${If} $2 = 0
    ; Run in place (_?=), the uninstaller cannot delete itself.
    Delete "$3\Uninstall.exe"
    RMDir "$3"
  ${Else}
    DetailPrint "Could not remove the installation in $3 (code $2)"
  ${EndIf}
  Pop $3
FunctionEnd

; A folder that existed before and holds anything but a per-machine
; installation of ours could hold what a user put there, for every user's
; logon to run (a DLL beside Shelvar.exe). Such a folder is refused; any other
; gets an ACL that only administrators can change (Administrators and SYSTEM
; full control, Users read and execute, nothing inherited from a parent that
; users may write) before anything is copied into it. $0: 0 or an error code.
Function ProtectFolder
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  ReadRegStr $1 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $1 != $INSTDIR
    FindFirst $2 $3 "$INSTDIR\*"
    ${DoWhile} $3 != ""
      ${If} $3 != "."
      ${AndIf} $3 != ".."
        StrCpy $0 6
        ${Break}
      ${EndIf}
      FindNext $2 $3
    ${Loop}
    FindClose $2
  ${EndIf}
  ${If} $0 = 0
    CreateDirectory "$INSTDIR"
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r1, p 0) i.r0'
    ${If} $0 = 0
      StrCpy $0 6
    ${Else}
      System::Call 'advapi32::GetSecurityDescriptorOwner(p r1, *p .r2, *i .r4)'
      System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r4, *p .r3, *i .r4)'
      ; SE_FILE_OBJECT; OWNER | DACL | PROTECTED_DACL. The owner becomes
      ; Administrators: the owner of a folder may always change its ACL.
      System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r2, p 0, p r3, p 0) i.r0'
      System::Call 'kernel32::LocalFree(p r1)'
      ${If} $0 != 0
        DetailPrint "Could not protect $INSTDIR (error $0)"
        StrCpy $0 6
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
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
  ; SHCTX below is HKLM for all users, HKCU for the current user.
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}

  Call StopAgent
  ${If} $0 = 0
    SetErrorLevel 1
    Abort
  ${EndIf}

  ${If} $AllUsers == 1
    Call ProtectFolder
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONSTOP "$(FolderNotFit)" /SD IDOK
      SetErrorLevel $0
      Abort
    ${EndIf}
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

  WriteRegStr SHCTX "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${APP_EXE}"'

  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr SHCTX "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr SHCTX "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD SHCTX "${UNINST_KEY}" "EstimatedSize" "$0"

  ${If} $AllUsers == 1
    Call AddFirewallRule
    ; The elevated copy leaves this to the setup that started it, which runs
    ; as the user whose installation it is.
    ${If} $Elevated != 1
      Call RemovePerUserInstallation
      ${If} $2 != 0
        SetErrorLevel 5
      ${EndIf}
    ${EndIf}
  ${EndIf}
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

; The agent's record of the remote path of each letter it connected
; (used_latter_path, entries "Y:\\host\share" joined by "|"), read whole into
; memory: with 26 letters it is longer than an NSIS string. $PathsBuf points to
; "|" followed by the value, 0 when there is none.
Var PathsBuf

Function un.ReadAgentPaths
  StrCpy $PathsBuf 0
  System::Alloc 65540
  Pop $0
  ; RRF_RT_REG_SZ; the size in bytes, the "|" in front left out.
  IntPtrOp $1 $0 + 2
  System::Call 'advapi32::RegGetValueW(p 0x80000001, w "${AGENT_KEY}", w "used_latter_path", i 2, p 0, p r1, *i 65536) i.r1'
  ${If} $1 = 0
    System::Call '*$0(&w1 "|")'
    StrCpy $PathsBuf $0
  ${Else}
    System::Free $0
  ${EndIf}
FunctionEnd

; $3 is a drive text of the agent's letter list. $6 becomes "0" when the
; agent recorded a remote path for it and the letter now connects another
; path, live or as the profile remembers it: the user has mapped it since, and
; it is not ours to cancel ($R1 names that path). The same rule as the agent's
; start-up: a letter without a recorded path (a list of an older version) is
; cancelled as it always was.
Function un.StillTheAgents
  StrCpy $6 "1"
  StrCpy $8 ""
  StrCpy $R1 ""
  ${If} $PathsBuf P<> 0
    System::Call 'shlwapi::StrStrW(p $PathsBuf, w "|$3") p.r9'
    ${If} $9 P<> 0
      ; After "|Y:"; an entry is far shorter than an NSIS string.
      IntPtrOp $9 $9 + 6
      System::Call '*$9(&w${NSIS_MAX_STRLEN} .r8)'
      StrCpy $9 0
      ${Do}
        StrCpy $R2 $8 1 $9
        ${If} $R2 == ""
        ${OrIf} $R2 == "|"
          ${Break}
        ${EndIf}
        IntOp $9 $9 + 1
      ${Loop}
      StrCpy $8 $8 $9
    ${EndIf}
  ${EndIf}
  ${If} $8 != ""
    System::Call 'mpr::WNetGetConnectionW(w r3, w .R1, *i ${NSIS_MAX_STRLEN}) i.r9'
    ${If} $9 != 0
      ; Wine's mpr does not ask a network provider; the profile still names
      ; what a remembered letter connects.
      StrCpy $R0 $3 1
      ReadRegStr $R1 HKCU "Network\$R0" "RemotePath"
    ${EndIf}
    ; Remote paths compare without regard to case, as NSIS compares.
    ${If} $R1 != ""
    ${AndIf} $R1 != $8
      StrCpy $6 "0"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.onInit
  ; The uninstaller removes the mode that installed the folder it stands in.
  SetShellVarContext current
  Call un.IsElevated
  ReadRegStr $0 HKLM "${UNINST_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
    StrCpy $1 "_?=$INSTDIR"
    ${If} ${Silent}
      StrCpy $1 "/S $1"
    ${EndIf}
    Call un.ElevateOrQuit
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}

  Call un.StopAgent
  ${If} $0 = 0
    Abort
  ${EndIf}

  ; An agent that stopped in order has emptied its letter list. Drives it
  ; left after a crash are still remembered in the profile, with the router's
  ; credentials; its next start would have cancelled them, and none will come.
  Call un.ReadAgentPaths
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
  ${If} $PathsBuf P<> 0
    System::Free $PathsBuf
  ${EndIf}

  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\Shelvar.ini"
  Delete "$INSTDIR\Shelvar_Korean.ini"
  Delete "$INSTDIR\TraceViewer.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"

  DeleteRegValue SHCTX "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey SHCTX "${UNINST_KEY}"
  ${If} $AllUsers == 1
    Call un.RemoveFirewallRule
  ${EndIf}
  ; The letter list and the agent's key belong to the user who uninstalls.
  DeleteRegKey HKCU "${AGENT_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Tarnic"
SectionEnd
