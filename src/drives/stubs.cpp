// Placeholders until drive mapping lands.
#include "app/main_form.h"
void TMainForm::Timer1Timer() {}
void TMainForm::Timer5Timer() {}
void TMainForm::ConnectShare(unsigned) {}
void TMainForm::DisconnectShare(unsigned) {}
void TMainForm::ConfirmRemove(unsigned) {}
void TMainForm::RegAddLetter(const std::string&) {}
void TMainForm::RegDeleteLetter(const std::string&) {}
void TMainForm::ClearStaleDrives() {}
void TMainForm::SetDriveLabel(const std::string&) {}
