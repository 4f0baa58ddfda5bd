// Placeholders until the discovery protocol lands.
#include "app/main_form.h"
bool TMainForm::SendOnAllAdapters() { return false; }
void TMainForm::SendPacket() {}
void TMainForm::ReceiveAck() {}
