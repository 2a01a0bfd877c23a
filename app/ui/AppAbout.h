// The application's answers to what the about box asks of its deliverable:
// its message boxes and its browser launcher, both replaceable in tests
// (VQ::SetMessageBoxPresenter, VQ::SetUrlLauncher).
#pragma once
#include "ui/AboutDialog.h"

namespace VQ {

About::DialogServices AppDialogServices();

} // namespace VQ
