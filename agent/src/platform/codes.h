// Numeric codes the agent acts on: window messages, shell requests, registry and
// network results, socket options. Named here with a k prefix so this header can
// sit beside <windows.h> (whose macros use the bare names) without clashing.
#pragma once
#include <cstdint>

namespace sv {

// Window messages.
constexpr uint32_t kWmActivate = 0x0006;
constexpr uint32_t kWmEndSession = 0x0016;
constexpr uint32_t kWmSettingChange = 0x001A;
constexpr uint32_t kWmDrawItem = 0x002B;
constexpr uint32_t kWmCopyData = 0x004A;
constexpr uint32_t kWmCommand = 0x0111;
constexpr uint32_t kWmTimer = 0x0113;
constexpr uint32_t kWmDpiChanged = 0x02E0;
constexpr uint32_t kWmLButtonUp = 0x0202;
constexpr uint32_t kWmRButtonUp = 0x0205;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmCloseAgent = 0xCF55;   // stops the agent, sent or posted
constexpr uint32_t kWmTrayNotify = 0x8064;   // tray icon callback
constexpr uint32_t kWmNetworkChanged = 0x8065;  // posted by the backend when a network interface changes
constexpr uint32_t kWmGroupReadable = 0x8066;   // posted by the backend when datagrams wait on the group socket
constexpr uint32_t kWmPairResult = 0x8067;  // posted to a /pair request's window: wParam the outcome
constexpr uint32_t kWmLButtonDblClk = 0x0203;
constexpr uint32_t kNinBalloonUserClick = 0x0405;  // WM_USER + 5: the user clicked the balloon
constexpr uint32_t kWmPowerBroadcast = 0x0218;
constexpr uint32_t kPbtApmSuspend = 0x0004;
constexpr uint32_t kPbtApmResumeSuspend = 0x0007;
constexpr uint32_t kPbtApmResumeAutomatic = 0x0012;
constexpr uint32_t kWmWtsSessionChange = 0x02B1;
constexpr uint32_t kWtsSessionUnlock = 0x0008;

// Shell notification requests and flags.
constexpr uint32_t kNimAdd = 0;
constexpr uint32_t kNimModify = 1;
constexpr uint32_t kNimDelete = 2;
constexpr uint32_t kNifMessage = 0x01;
constexpr uint32_t kNifIcon = 0x02;
constexpr uint32_t kNifTip = 0x04;
constexpr uint32_t kNifInfo = 0x10;
constexpr uint32_t kNiifUser = 0x04;
constexpr uint32_t kTrayIconId = 1006;

// Message boxes.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbOkCancel = 0x1;
constexpr uint32_t kMbIconError = 0x10;
constexpr uint32_t kMbIconWarning = 0x30;
constexpr uint32_t kMbTopmost = 0x40000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
// The tag (dwData) of the WM_COPYDATA that hands a pairing code to the running agent.
constexpr uintptr_t kCopyDataPairRequest = 0x53565052;  // "SVPR"

// Win32 error codes.
constexpr uint32_t kNoError = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorBadNetPath = 53;
constexpr uint32_t kErrorBadDevType = 66;
constexpr uint32_t kErrorBadNetName = 67;
constexpr uint32_t kErrorAlreadyAssigned = 85;
constexpr uint32_t kErrorInvalidPassword = 86;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorBadDevice = 1200;
constexpr uint32_t kErrorDeviceAlreadyRemembered = 1202;
constexpr uint32_t kErrorNoNetOrBadPath = 1203;
constexpr uint32_t kErrorBadProvider = 1204;
constexpr uint32_t kErrorCannotOpenProfile = 1205;
constexpr uint32_t kErrorBadProfile = 1206;
constexpr uint32_t kErrorExtendedError = 1208;
constexpr uint32_t kErrorNoNetwork = 1222;
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kErrorNotConnected = 2250;
constexpr uint32_t kErrorOpenFiles = 2401;
constexpr uint32_t kErrorDeviceInUse = 2404;
constexpr uint32_t kErrorSmb1NotAvailable = 384;
constexpr uint32_t kErrorSmbGuestLogonBlocked = 1272;
constexpr uint32_t kErrorLogonFailure = 1326;
constexpr uint32_t kErrorSessionCredentialConflict = 1219;
constexpr uint32_t kErrorNetworkUnreachable = 1231;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorNotFound = 1168;
// An NTSTATUS that the network layer hands up as it stands: a required
// signature that the server could not give.
constexpr uint32_t kStatusInvalidSignature = 0xC000A000;

// Network connections.
constexpr uint32_t kConnectUpdateProfile = 0x01;
constexpr uint32_t kConnectInteractive = 0x08;
constexpr uint32_t kConnectPrompt = 0x10;

// Registry value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

}  // namespace sv
