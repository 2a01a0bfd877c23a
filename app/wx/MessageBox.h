// The message box and the browser launcher are shared with the plug-in, so
// they live with the shared windows; the application's code names them here.
#pragma once
#include "ui/MessageBox.h"
