// Choosing the language section and loading the texts.
#include <cstdint>

#include "app/language.h"
#include "app/main_form.h"
#include "app/trace.h"

using platform::Os;

namespace {

struct LanguageRow {
  uint16_t primary;
  uint32_t sublanguages;  // bit n set: sublanguage n belongs to the section
  const char* section;
};

// Primary language in the low 10 bits, sublanguage above.
const LanguageRow kLanguages[] = {
    {0x04, (1u << 1) | (1u << 3), "Chinese_Traditional"},
    {0x04, (1u << 2) | (1u << 4), "Chinese_Simplified"},
    {0x11, 1u << 1, "Japanese"},
    {0x12, 1u << 1, "Korean"},
    {0x13, (1u << 1) | (1u << 2), "Dutch"},
    {0x0C, 0x7E, "French"},   // sublanguages 1..6
    {0x07, 0x3E, "German"},   // 1..5
    {0x10, (1u << 1) | (1u << 2), "Italian"},
    {0x0A, 0x1FFFFE, "Spanish"},  // 1..20
};

// Built in, so that a language file from before these texts still loads.
const char kRouterMissing[] =
    "The router does not answer. Check that Windows Firewall lets Shelvar through, that this network is set to "
    "Private, and that no VPN is on.";
const char kWrongCredentials[] =
    "The router refused the user name or password for this USB drive. Check the router's storage sharing settings.";
const char kOtherCredentials[] =
    "Windows is already connected to the router with another user name. Disconnect the router's other drives; "
    "Shelvar then tries again.";
const char kUnreachable[] =
    "The router's shared storage cannot be reached. Check that the router shares its USB storage and that the PC "
    "is on the router's network.";
const char kRefused[] =
    "Windows refuses the router's file sharing as insecure (old SMB1, guest access or unsigned connections). "
    "Update the router's firmware or set a password for its storage.";
const char kLookingForRouter[] = "Looking for the router";
const char kAwayFromHome[] = "Away from the home network";
const char kHomeIsPublic[] =
    "The router does not answer: Windows treats the home network as Public, where the firewall blocks the "
    "router's answer. Set this network to Private.";
const char kVpnCarriesRouter[] =
    "The router does not answer: a VPN takes the traffic for the router's address away from the home network. "
    "Allow local network access in the VPN, or turn it off at home.";
const char kOpenFilesWhileAway[] =
    "Away from the home network, but files are still open on this router drive; it is let go once they are closed.";
// Followed by a blank and the other router's name.
const char kAnotherRouter[] = "Another router answers here:";
const char kTrustRouter[] = "Trust";
// A paired box said farewell: %s is the box's name.
const char kBoxFarewell[] = "The box %s no longer serves this PC";
// Followed by a blank and the name of a trusted router or a paired box.
const char kForget[] = "Forget";
// Pairing from the PC. The menu command ends in three dots, not the "…" of
// the language files: that character has another byte in every code page,
// and this fallback reaches the system as it stands.
const char kPairCommand[] = "Pair with a box...";
const char kPairTitle[] = "Pair with a box";
const char kPairPrompt[] = "Type the code that the box printed:";
const char kPairOk[] = "OK";
const char kPairCancel[] = "Cancel";
// Followed by a blank and the box's name.
const char kPaired[] = "Paired with";
const char kPairTypo[] =
    "The pairing code has a typo: check it against the code the box printed and type it again. Nothing was sent.";
const char kPairNoAnswer[] =
    "No box answered the pairing code: it is mistyped, already used or expired (a code works once, for ten "
    "minutes). Ask the box for a new code.";
const char kPairRefused[] = "The box refused to pair with this PC. Ask the box for a new code and try again.";
const char kPairBusy[] = "A pairing is already under way. Wait for its result, then try again.";
const char kOpenFilesQuestion[] = "Files are open on this drive. Remove it anyway?";
// Only for a language file whose removal question is empty: a box with no
// question would ask the user to confirm nothing.
const char kRemoveQuestion[] = "Safely remove this USB drive from the router?";

}  // namespace

std::string LanguageSection(uint16_t langid) {
  const uint16_t primary = langid & 0x3FF;
  const uint16_t sub = langid >> 10;
  for (const LanguageRow& row : kLanguages)
    if (row.primary == primary && sub < 32 && (row.sublanguages >> sub) & 1u) return row.section;
  return "English";
}

std::string TMainForm::GetUILanguage() {
  const uint16_t id = Os().GetUserDefaultUILanguage();
  Trace("IDs=" + std::to_string(id));
  return LanguageSection(id);
}

std::string ExecutableDirectory() {
  std::string path = Os().GetModuleFileName();
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool TMainForm::LoadLanguageTexts() {
  for (;;) {
    language = GetUILanguage();
    ini_path = ExecutableDirectory() + (language == "Korean" ? "Shelvar_Korean.ini" : "Shelvar.ini");
    Trace(ini_path);
    lang_ini = std::make_unique<vcl::TIniFile>(ini_path);
    lang_text_1 = lang_ini->ReadString(language, "Shelvar_1", "");
    if (lang_text_1.empty()) {
      if (++ini_try_count >= 3) {
        vcl::Application().Terminate();
        return false;
      }
      WaitPumping(1000);
      continue;
    }
    lang_text_2 = lang_ini->ReadString(language, "Shelvar_2", "");
    lang_text_3 = lang_ini->ReadString(language, "Shelvar_3", "");
    lang_text_4 = lang_ini->ReadString(language, "Shelvar_4", "");
    lang_text_5 = lang_ini->ReadString(language, "Shelvar_5", "");
    // A language file from before the later texts still loads, and an empty
    // text (a notice that would only clear the balloon, a box that asks
    // nothing) is no text: English stands in for both.
    auto orEnglish = [&](const char* key, const char* english) {
      std::string text = lang_ini->ReadString(language, key, english);
      return text.empty() ? std::string(english) : text;
    };
    lang_text_6 = orEnglish("Shelvar_6", kRemoveQuestion);
    lang_text_7 = orEnglish("Shelvar_7", kOpenFilesQuestion);
    lang_text_8 = orEnglish("Shelvar_8", kRouterMissing);
    lang_text_9 = orEnglish("Shelvar_9", kWrongCredentials);
    lang_text_10 = orEnglish("Shelvar_10", kOtherCredentials);
    lang_text_11 = orEnglish("Shelvar_11", kUnreachable);
    lang_text_12 = orEnglish("Shelvar_12", kRefused);
    lang_text_13 = orEnglish("Shelvar_13", kLookingForRouter);
    lang_text_14 = orEnglish("Shelvar_14", kAwayFromHome);
    lang_text_15 = orEnglish("Shelvar_15", kHomeIsPublic);
    lang_text_16 = orEnglish("Shelvar_16", kVpnCarriesRouter);
    lang_text_17 = orEnglish("Shelvar_17", kOpenFilesWhileAway);
    lang_text_18 = orEnglish("Shelvar_18", kAnotherRouter);
    lang_text_19 = orEnglish("Shelvar_19", kTrustRouter);
    lang_text_20 = orEnglish("Shelvar_20", kPairCommand);
    lang_text_21 = orEnglish("Shelvar_21", kPairTitle);
    lang_text_22 = orEnglish("Shelvar_22", kPairPrompt);
    lang_text_23 = orEnglish("Shelvar_23", kPairOk);
    lang_text_24 = orEnglish("Shelvar_24", kPairCancel);
    lang_text_25 = orEnglish("Shelvar_25", kPaired);
    lang_text_26 = orEnglish("Shelvar_26", kPairTypo);
    lang_text_27 = orEnglish("Shelvar_27", kPairNoAnswer);
    lang_text_28 = orEnglish("Shelvar_28", kPairRefused);
    lang_text_29 = orEnglish("Shelvar_29", kPairBusy);
    lang_text_30 = orEnglish("Shelvar_30", kBoxFarewell);
    // A translation that lost its place for the name gets the English text.
    if (lang_text_30.find("%s") == std::string::npos) lang_text_30 = kBoxFarewell;
    lang_text_31 = orEnglish("Shelvar_31", kForget);
    return true;
  }
}
