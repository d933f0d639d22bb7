/*
 * Gives seven TfrmMain members empty bodies, so calling one returns at once and changes nothing.
 */
#include "mainwindow.h"
namespace Tolvane {
void TfrmMain::actAddKeyExecute() {}
void TfrmMain::actDeleteKeyExecute() {}
void TfrmMain::actSendExecute() {}
void TfrmMain::actLoadExecute() {}
void TfrmMain::actSaveExecute() {}
void TfrmMain::actSaveOutputExecute() {}
void TfrmMain::TimerTimer() {}
}
