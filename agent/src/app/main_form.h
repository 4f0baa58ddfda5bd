// TMainForm: the one object that holds all of the agent's state and handlers.
// Its methods live in the folder of their subsystem (app/, tray/, discovery/,
// drives/); this declaration is the map of the whole agent.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/home_network.h"
#include "protocol/hint.h"
#include "discovery/pairings.h"
#include "discovery/trusted_routers.h"
#include "protocol/router_info.h"
#include "drives/connect_backoff.h"
#include "platform/forms.h"

// The removal command of every slot, MenuItem0 .. MenuItem25.
#define SHELVAR_FOR_EACH_SLOT(X)                                                                      \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) \
      X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25)

// How an attempt to pair with a box ended. Busy: another one is under way.
enum class PairOutcome { Paired, BadCode, NoAnswer, Refused, Busy };

class TMainForm : public vcl::TForm {
 public:
  TMainForm();
  ~TMainForm() override;

  // --- own members, in the order of the agent state ---
  std::unique_ptr<vcl::TIniFile> lang_ini;
  int32_t no_packet = 0;
  char local_ipaddr[16] = {};
  // The adapter list of the current receive cycle, as the requests found it;
  // its replies are checked against it. Empty when the system gave none.
  std::vector<platform::Adapter> cycle_adapters;
  RouterInfo router_info = {};
  uint8_t ack_received = 0;
  std::string cur_drive;
  std::array<std::string, kSlotCount> mapped_drive;
  std::array<std::string, kSlotCount> usb_device;
  std::array<std::string, kSlotCount> last_device;
  // The remote path each slot's drive was connected to: a letter that now
  // connects another path is the user's, not ours.
  std::array<std::string, kSlotCount> mapped_path;
  std::unique_ptr<vcl::TIcon> tray_icon;
  int32_t tray_image = 0;  // image of ImageList1 in the tray: 0 light taskbar, 1 dark
  int32_t remove_req = 0;
  int32_t remove_index = 0;
  std::string lang_text_1, lang_text_2, lang_text_3, lang_text_4, lang_text_5, lang_text_6;
  // The notices that explain a failure: the router not heard (8); a share not
  // connected for wrong credentials (9), another connection's credentials
  // (10), an unreachable router (11), a protocol or signing mode that Windows
  // refuses (12).
  std::string lang_text_8, lang_text_9, lang_text_10, lang_text_11, lang_text_12;
  std::string lang_text_7;  // files open on a drive the user removes: remove it anyway?
  std::string language;
  int32_t ini_try_count = 0;
  std::string ini_path;  // full path of the language file (no 143-character cut)

  // --- components of the hidden form ---
  vcl::TEdit Edit1;
  vcl::TEdit Edit3;
  vcl::TImageList ImageList1;
  vcl::TCheckBox CheckBox1;
  vcl::TPopupMenu PopupMenu1;
#define SHELVAR_DECLARE_ITEM(n) vcl::TMenuItem MenuItem##n;
  SHELVAR_FOR_EACH_SLOT(SHELVAR_DECLARE_ITEM)
#undef SHELVAR_DECLARE_ITEM
  vcl::TMenuItem Trust1;  // "Trust <name>": shown while a router not trusted answers
  // "Forget <name>": one per trusted router and paired box, as the menu opened.
  static constexpr size_t kForgetItems = 8;
  std::array<vcl::TMenuItem, kForgetItems> ForgetItems;
  vcl::TMenuItem Pair1;   // "Pair with a box…": always there, just above the exit command
  vcl::TMenuItem Shutdown1;
  vcl::TTimer Timer1;
  vcl::TTimer Timer2;
  vcl::TTimer Timer3;
  vcl::TTimer Timer4;
  vcl::TTimer Timer5;
  // What each timer is for; the members keep the form's names.
  vcl::TTimer& poll_timer = Timer1;       // every 5 s: one receive cycle
  vcl::TTimer& notice_timer = Timer2;     // 2.5 s after a notice: clears it
  vcl::TTimer& hide_timer = Timer3;       // once, at the first activation: hides the form
  vcl::TTimer& tip_reset_timer = Timer4;  // 10 s after the activation: clears the tip once no notice shows
  vcl::TTimer& reconcile_timer = Timer5;  // every 4 s: drives follow the share list
  vcl::TTimer Timer6;
  vcl::TTimer& wake_timer = Timer6;       // after a resume or a network change: the early polls
  vcl::TTimer Timer8;
  vcl::TTimer& hint_timer = Timer8;       // once, a moment after a change hint: the early poll

  // The removal command of a slot (MenuItem0 for slot 0 ...); nullptr above 25.
  vcl::TMenuItem* RemoveItem(unsigned slot);

  // --- agent shell (app/) ---
  void FormCreate();
  void FormActivate();
  void FormDestroy();
  void Timer3Timer();
  void Shutdown1Click();
  // The stop has begun: the timers are stopped and no handler connects,
  // announces or records anything any more; an interrupted one returns.
  bool stopping = false;
  void StopWork();   // timers off, stopping set; the quit is left to the caller
  void BeginStop();  // StopWork, then the stop request
  void WndProc(vcl::Message& m) override;
  void WaitPumping(uint32_t ms);
  std::string GetUILanguage();
  bool LoadLanguageTexts();  // step 9 of start-up; false: the stop was requested

  // --- tray presence (tray/) ---
  // stays: a notice that explains a failure, left up until the shell lets it go.
  bool TrayIconUpdate(uint32_t action, const std::string& text, bool stays = false);
  void Dispatch(vcl::Message& m) override;
  void WMTrayNotify(vcl::Message& m);
  void WMDrawItem(vcl::Message& m);
  bool DrawMenuIcon(const platform::DrawItemInfo& item);
  bool ChooseTrayIcon();  // true when the size or the image changed
  // Adds the icon; while the shell has not taken it, each Timer1 tick tries
  // again, a bounded number of times.
  void AddTrayIcon();
  void RetryTrayIcon();
  bool tray_icon_added = false;
  int32_t tray_add_tries = 0;
  void Timer2Timer();
  void Timer4Timer();
#define SHELVAR_DECLARE_CLICK(n) \
  void MenuItem##n##Click() { ConfirmRemove(n); }
  SHELVAR_FOR_EACH_SLOT(SHELVAR_DECLARE_CLICK)
#undef SHELVAR_DECLARE_CLICK

  // The notices that explain a failure (tray/notices.cpp).
  int32_t unheard_cycles = 0;  // receive cycles with requests out and no reply taken
  bool router_missing_told = false;
  void NoteReceiveCycle(bool requestsSent, bool replyTaken);
  // The notice for a share that failed to connect with rc, once per share and cause.
  void ExplainConnectFailure(unsigned slot, uint32_t rc);

  // --- life on the move: the home network, away and back, waking up ---
  // (discovery/home_watch.cpp, drives/away.cpp, app/wake.cpp, tray/tray_tip.cpp)
  home::HomeNetwork home_network;  // where the router was last heard; kept in the agent's key
  bool heard_once = false;         // a reply has been taken in this run
  uint32_t last_reply_tick = 0;    // when the last reply was taken
  bool away = false;               // off the home network: the drives were let go
  int32_t away_looks = 0;          // polls in a row that found the PC off the home network
  bool network_changed = false;    // the system announced a network change since the last look
  bool in_grace = false;           // just woken up: silence does not count yet (see InGrace)
  uint32_t grace_until = 0;
  std::string connect_refused;     // why connects wait, as last traced
  uint32_t requests_out = 0;       // requests of the current receive cycle that went out
  // The letter each slot's share had when the agent let go of it away from
  // home, so that back home it comes back on the same letter.
  struct HomeLetter {
    std::string share, drive;
  };
  std::array<HomeLetter, kSlotCount> home_letter;
  // The credentials each slot's drive was connected with: the router may hand out others.
  std::array<std::string, kSlotCount> mapped_credentials;
  uint32_t open_files_told = 0;     // slots told once that open files keep their drive while away
  std::string balloon_drive;        // the drive the "drive ready" balloon on show names
  std::string pending_balloon_drive;
  std::string shown_tip;            // the tip the shell has
  std::string traced_tip;           // the tip the trace told last
  std::vector<uint32_t> wake_polls;  // tick counts at which the early polls fall due
  void LoadHomeNetwork();
  // The routers the user trusts (the first one heard, and each one trusted
  // from the menu), kept in the agent's key as "trusted_routers".
  trust::TrustedRouters trusted_routers;
  // The last router not trusted that answered, while it answers.
  struct Stranger {
    bool heard = false;
    home::HomeNetwork id;
    RouterInfo record = {};
    uint32_t tick = 0;
  };
  Stranger stranger;
  Stranger trust_offer;  // the router the menu's "Trust" command named when the menu opened
  std::string mac_wait_told;         // the router whose replies wait for its MAC, as last traced
  // What the router of a reply just read is: heard, its network with the MAC found now.
  trust::Verdict JudgeReply(const RouterInfo& record, home::HomeNetwork& heard);
  void NoteHomeReply(const home::HomeNetwork& heard);  // a trusted router's reply was just taken
  // letGo: nothing trusted answered with it, so its reply stands in place of the home's.
  void NoteStranger(const RouterInfo& record, const home::HomeNetwork& heard, bool letGo);
  bool StrangerAnswers();            // a router not trusted answered within the last minute
  void ForgetStranger();
  void Trust1Click();
  // What the "Forget" commands name, fixed when the menu opens.
  struct ForgetOffer {
    bool box = false;
    pairing::Id box_id{};
    home::HomeNetwork router;
    std::string name;
  };
  std::vector<ForgetOffer> forget_offers;
  void PrepareMenu();  // the menu is about to open: its commands name what shows now
  void ForgetClick(size_t index);
  // The trusted router that listed the slot's share speaks now: only its word
  // may break a drive with files open on it.
  bool MayForceCancel(unsigned slot);
  // Why the router may not be told of a removal of the slot's drive; empty when it may.
  std::string RemovalRefusal(unsigned slot);
  std::string HomeRefusal(unsigned slot);  // why a connect of the slot must wait now; empty when it may go
  bool HeardRecently();
  bool InGrace();
  bool OnHomeNetwork();              // home known and an adapter of this cycle on its subnet
  bool HomeAllowsConnect(unsigned slot);  // the slot's source still answers, on the PC's network
  const std::string& RouterMissingNotice(std::string& cause);
  void CheckWhereabouts();           // after each poll: away, or home again
  // The drives of every source, or of the one named, let go quietly: they
  // come back on their letters.
  void LetGoOfDrives(const std::string& source = "");
  std::string PreferredLetter(unsigned slot);
  bool FollowRouter(unsigned slot);  // a connected share whose router moved: true when handled
  void RestoreDrive(unsigned slot, const std::string& drive, const std::string& path,
                    const std::string& credentials, const std::string& share);
  bool HandleWakeMessage(vcl::Message& m);
  void WakeUp(bool resumed);
  void Timer6Timer();
  std::string TrayTip();
  void RefreshTrayTip();
  void NoteTipShown(const std::string& tip);
  bool TrayClick(uint32_t event);
  // Tips and notices of life on the move: looking for the router (13), away
  // from the home network (14), the home network set to Public (15), a VPN
  // carrying the router's address (16), files open on a drive let go away (17).
  std::string lang_text_13, lang_text_14, lang_text_15, lang_text_16, lang_text_17;
  // Another router answers here (18) and the command that trusts it (19),
  // each followed by a blank and the router's name.
  std::string lang_text_18, lang_text_19;

  // --- change hints (discovery/change_hints.cpp) ---
  // The receive cycles' socket on the group, kept open between polls so that
  // the box's change hints are heard when they come; kInvalidSocket while
  // none is kept. It holds a start of the socket layer of its own.
  platform::Socket group_socket = platform::kInvalidSocket;
  bool group_layer_started = false;
  std::vector<uint32_t> group_joined;  // adapter addresses the kept socket joined the group on
  bool group_rejoin = false;           // the network changed: the next cycle opens and joins afresh
  bool hints_unheard_told = false;
  struct SeenHint {
    uint64_t box = 0, counter = 0;
  };
  std::vector<SeenHint> seen_hints;    // the latest ones, oldest first
  bool hint_poll_due = false;
  bool hint_polled = false;
  uint32_t hint_poll_tick = 0;         // when the last early poll fell (or falls) due
  // The socket of a receive cycle: the kept one, or one opened now (traced
  // when that fails); kInvalidSocket: no cycle.
  platform::Socket GroupSocket();
  void KeepOrCloseGroupSocket(platform::Socket s);
  void CloseGroupSocket();
  void JoinGroupOnAdapters(platform::Socket s);
  // Reads what waits on the kept socket, as the system notes it.
  void ReadGroup();
  // Whether a hint may hasten a poll: it names its sender, and the sender is a
  // router the agent trusts.
  bool HintFromHome(const discovery::Hint& hint, uint32_t from);
  // servedNow: read in a poll's window, before its reply: that poll answers it.
  void NoteHint(const discovery::Hint& hint, uint32_t from, bool servedNow);
  void Timer8Timer();
  // --- pairing with a box, and the paired boxes' proof (discovery/pair*.cpp) ---
  // Pairs with the box whose code was typed. Never waits: `done` runs exactly
  // once, when the box answered, refused, or the attempt gave up; at once for
  // a mistyped code (nothing sent) or while another attempt runs.
  void StartPairing(const std::string& typed,
                    std::function<void(PairOutcome, const std::string& box_name)> done);
  std::vector<pairing::Pairing> pairings;  // kept in the agent's key as "pairings"
  // Every paired box, and every trusted router of the original protocol, is
  // a source of drives of its own: two of them on one LAN each keep their
  // shares, letters, removals and hints. A source's shares take slots of
  // their own; slot_source names the source of each slot, slot_share the
  // share's slot in that source's list.
  struct Source {
    // "box <id>", or "router <MAC>": a router that moves to another address
    // keeps its drives, which follow it.
    std::string key;
    std::string box_id;       // a paired box's id; empty for an original router
    home::HomeNetwork heard;  // where its last reply came from
    RouterInfo record = {};   // its last record
    uint32_t tick = 0;        // when its last reply was taken
    bool gone = false;        // silent, forgotten, or said farewell: its drives go, then it does
    bool farewell = false;    // gone at its own word: its drives go even with files open
  };
  std::vector<Source> sources;
  std::array<std::string, kSlotCount> slot_source;
  std::array<uint8_t, kSlotCount> slot_share = {};
  Source* FindSource(const std::string& key);
  bool SourceFresh(const Source& source);  // heard within the minute
  Source* SlotSource(unsigned slot);
  // The record of the source that lists the slot's share (the last record
  // taken for a slot no source holds).
  const RouterInfo& SlotRecord(unsigned slot);
  char& SafelyRemovedFlag(unsigned slot);
  // Takes a source's record: its shares land in their slots.
  void TakeRecord(const std::string& key, const std::string& box_id, const home::HomeNetwork& heard,
                  const RouterInfo& record);
  // Lays the sources' lists over the slots.
  void SpreadSources();
  // A source silent for a minute while another answers: its drives are let go.
  void DropSilentSources();
  void LetGoOfSource(const std::string& key);
  // The box id of the last paired box whose proof was taken; empty for a
  // router of the original protocol.
  std::string proven_box;
  // A pairing was made on this PC at some time (the value exists, or an entry
  // did not open): no router is trusted as the first one heard any more.
  bool ever_paired = false;
  // Stored pairings that did not open for this run (another user's, DPAPI
  // failing once): carried through every save unchanged.
  std::vector<std::string> unopened_pairings;
  bool pairings_unreadable = false;  // the value's framing is damaged: never written over
  bool legacy_told = false;  // an original reply was passed over since the first pairing
  void LoadPairings();
  bool SavePairings();
  bool LegacyAllowed() const;  // original-protocol replies may be taken
  // A router may be trusted as the first one heard: never paired, and the
  // list of trusted routers read whole.
  bool FirstRouterRule() const;
  // A paired box proved itself from this address within the minute.
  bool ProvenRecentlyAt(uint32_t address);
  vcl::TTimer Timer7;
  vcl::TTimer& pair_timer = Timer7;  // while pairing: reads the answers, resends, gives up
  void Timer7Timer();
  void FinishPairing(PairOutcome outcome, const std::string& box_name);
  // Sends this cycle's paired requests from s, whose port the boxes answer to.
  void SendPairedRequests(platform::Socket s);
  // A paired reply (its size and header checked) that opens for this cycle's
  // request and passes the address checks; traced and nullopt otherwise.
  std::optional<pairing::Proof> OpenPairedReply(const uint8_t* data, size_t size, uint32_t from);
  // Takes the box's word: true and the network it was heard on for a record;
  // false for a farewell, after which the pairing is gone.
  bool AcceptProof(const pairing::Proof& proof, home::HomeNetwork& heard);

  // --- pairing from the PC: the menu command, its dialog, /pair (tray/pairing_ui.cpp) ---
  // The menu command (20); the dialog's title, prompt and buttons (21 to 24);
  // the balloon after a pairing, followed by a blank and the box's name (25);
  // the notices of a failed one: a typo in the code (26), no box answered
  // (27), the box refused (28), a pairing already under way (29).
  std::string lang_text_20, lang_text_21, lang_text_22, lang_text_23, lang_text_24;
  std::string lang_text_25, lang_text_26, lang_text_27, lang_text_28, lang_text_29;
  // A paired box's farewell, its name in place of %s (30); the command that
  // forgets a trusted router or a paired box, followed by its name (31).
  std::string lang_text_30, lang_text_31;
  std::string BoxFarewellNotice(const std::string& box_name) const;
  bool pair_dialog_open = false;
  void Pair1Click();
  void ShowPairOutcome(PairOutcome outcome, const std::string& box_name);
  // A WM_COPYDATA from `Shelvar.exe /pair CODE`: starts the pairing once the
  // agent runs (m.result 1) and posts the outcome to the requester's window.
  void HandlePairRequest(vcl::Message& m);

  // --- router discovery (discovery/) ---
  bool SendOnAllAdapters();
  bool SendPacket();  // false: the request could not be sealed
  void ReceiveAck();

  // --- drive mapping (drives/) ---
  void Timer1Timer();
  void Timer5Timer();
  std::string ListedRecord();
  void ConnectShare(unsigned slot);
  void CancelHalfMade(unsigned slot, uint32_t presentBefore);
  // The retry of each slot's share while it keeps failing to connect
  // (drives/connect_backoff.cpp).
  std::array<drives::ShareTrouble, kSlotCount> share_trouble;
  bool ConnectDue(unsigned slot, const std::string& remote);
  void NoteConnectResult(unsigned slot, const std::string& remote, uint32_t rc);
  void DisconnectShare(unsigned slot);
  // Disconnects the slot's drive: cur_drive and Edit3 set to it, then DisconnectShare.
  void DisconnectSlot(unsigned slot);
  void ConfirmRemove(unsigned slot);
  // When drive, the slot's letter, now connects a path other than the one the
  // agent connected, forgets the slot (cancelling nothing) and answers true.
  bool ForgetIfNotOurs(unsigned slot, const std::string& drive);
  // Drives of ours that a cancel without force left connected (files were
  // open on them) at a stop or at the start-up clean-up, with the remote path
  // each was recorded for. A reply that lists such a path gets that drive back
  // in its slot instead of a second connection on another letter.
  std::map<std::string, std::string> left_behind;
  // True when a left-behind drive connects remote and the slot now holds it.
  bool TakeOverLeftBehind(unsigned slot, const std::string& remote);
  void ForgetSlot(unsigned slot);
  // Adds the drive text to the list and records the remote path it connects.
  void RegAddLetter(const std::string& drive, const std::string& remote);
  void RegDeleteLetter(const std::string& drive);
  void ClearStaleDrives();
  void SetDriveLabel(const std::string& label);

 private:
  uint32_t taskbar_created_ = 0;  // the shell's broadcast after Explorer restarts
  // The failure last traced for each slot's cancel, so a cancel that keeps
  // failing is traced once, not at every tick.
  std::array<uint32_t, kSlotCount> cancel_failure_ = {};
  bool wsa_box_open_ = false;
  uint32_t refused_letters_ = 0;  // letters a connect found remembered for another connection
  void AfterCancel(unsigned slot, uint32_t rc);
  struct PairAttempt;  // discovery/pair_exchange.cpp
  std::shared_ptr<PairAttempt> pair_attempt_;
};

extern TMainForm* MainForm;

// Runs the agent on the given platform: the program entry. Returns 0, or the
// exit code of a `/pair CODE` run (app/pair_request.h).
int ShelvarMain(platform::Platform& os);
